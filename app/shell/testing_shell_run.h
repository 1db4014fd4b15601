// Runs the shell's real loop with the main window in a test, on a data folder and desktop home of
// its own, and a test body on a thread of its own against the running application. One run per
// test process: the shell runs once in a process.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <variant>

#include "app/lib/app_state.h"
#include "app/lib/run.h"
#include "app/shell/app_handle.h"
#include "app/shell/webview.h"

namespace shell_testing {

namespace fs = std::filesystem;

struct TempData {
  fs::path dir;
  TempData() {
    char tmpl[] = "/tmp/vokra-handle-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::setenv("VOKRA_DATA", (dir / "data").c_str(), 1);
    // The desktop's files of a home of its own.
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
      ::setenv(name, dir.c_str(), 1);
    }
    // WebKit's sandbox refuses to start as root.
    if (::getuid() == 0) ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  }
  ~TempData() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

inline lib::StartContext start() {
  lib::PrepareOptions options;
  options.logging = false;
  auto prepared = lib::prepare_start(lib::StartArgs::from_strings({"vokra-app"}), options);
  return std::move(std::get<lib::StartContext>(prepared));
}

// The handle the setup put into AppState, once the loop runs.
inline shell::AppHandle wait_for_handle(lib::AppState& state) {
  for (;;) {
    auto h = state.app.with([](std::shared_ptr<shell::AppHandle>& h) { return h; });
    if (h) return *h;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Runs `body` on a thread of its own against the running shell, with `dispatch` as its command
// table; returns the loop's exit code.
template <class F>
int run_with(lib::StartContext ctx, F body, shell::Dispatcher dispatch = {}) {
  auto state = ctx.state;
  std::thread worker([state, body] { body(wait_for_handle(*state)); });
  const int code = shell::run_webview(std::move(ctx), std::move(dispatch), nullptr);
  worker.join();
  return code;
}

}  // namespace shell_testing
