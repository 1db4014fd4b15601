// The shell's dispatcher: every front-end call goes through it.
//
// True when the name is one of the table's commands, which then owns the call and answers it
// exactly once (sync and inline rows before dispatch returns, async rows later from the
// runtime); false for an unknown name, with the call left for the bridge to answer.
#pragma once

#include "app/shell/command_call.h"

namespace commands {

bool dispatch(shell::CommandCall&& call);

}  // namespace commands
