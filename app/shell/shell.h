// The desktop shell: the window, the tray, notifications and the event loop of a normal start.
// Not there yet: run_app ends at once with status 0, and no running instance is found.
#pragma once

#include "app/lib/run.h"

namespace shell {

// Registers the application with the desktop shell and runs its event loop; returns the exit
// status.
int run_app(lib::StartContext ctx);

// Hands this start's arguments to an instance already running for this user; true when one
// took them.
bool hand_over_if_running(const lib::StartArgs& args);

}  // namespace shell
