// The frame of the table's async rows: the call moves into a detached task on the
// application's runtime, which decodes the arguments, runs the body and answers once.
#pragma once

#include "app/commands/table.h"
#include "app/shell/command_call.h"

namespace commands {

void spawn_async(const Command& row, shell::CommandCall&& call);

}  // namespace commands
