// The bodies of the command table's rows that are built (table.cc names them). Each decodes
// nothing itself beyond re-reading the arguments the table already checked.
#pragma once

#include "app/commands/table.h"

namespace commands {

// Application
Outcome body_set_settings(CallContext& ctx, const Args& args);

}  // namespace commands
