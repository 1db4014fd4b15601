// The desktop shell: the window, the tray, notifications and the event loop of a normal start.
// The main window with the page and the command bridge (webview.h), the single-instance lock;
// the tray and notifications come from the application library's setup. Until the command
// table lands the bridge answers set_settings alone.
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
