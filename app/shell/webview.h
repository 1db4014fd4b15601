// The shell's event loop with its main window on GTK 3 and WebKitGTK: the page from the asset
// table under vokra-ui://localhost/, the command bridge under ipc://localhost/ (POST, the
// argument object as the body; __shell/<op> for the shell's own operations), thumb: answering
// 404 for now. Navigations and new windows of the page go through the links filter; closing
// "main" ends the process with 0, or, with keep_in_tray (no tray yet), minimises the window.
// Needs a display: without one it ends with 1 ("sin pantalla: ..."). In builds with test hooks
// it serves the loopback test mode too (test_http.h), and with VOKRA_TEST_HEADLESS=1 it runs
// without display or GTK, its windows only recording what they are asked.
#pragma once

#include "app/lib/run.h"
#include "app/shell/command_call.h"
#include "app/shell/single_instance.h"

namespace shell {

// `instance`, when given, is served on the main loop: a later start's "vokra:" link goes to
// AppState.start_link and the page gets "invite-link"; "main" comes up unless "--background".
int run_webview(lib::StartContext ctx, Dispatcher dispatch, InstanceServer* instance);

}  // namespace shell
