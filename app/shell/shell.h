// The desktop shell: the window, the tray, notifications and the event loop of a normal start.
// Not there yet: run_app ends at once with status 0. The single-instance hand-over is there:
// a later start gives its arguments to the first, whose shell will take them once it runs.
#pragma once

#include <optional>

#include "app/lib/run.h"

namespace shell {

// Registers the application with the desktop shell and runs its event loop; returns the exit
// status.
int run_app(lib::StartContext ctx);

// Hands this start's arguments to an instance already running for this user: 0 when it took
// them, 1 ("otra instancia no contesta" on standard error) when it did not answer; nothing
// when this start is the first, which then holds the instance lock for the process's life.
std::optional<int> hand_over_if_running(const lib::StartArgs& args);

}  // namespace shell
