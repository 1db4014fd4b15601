// What leaving a space and quitting end before they go on, and how quitting ends the process:
// this device's screen share, the viewers it runs, the call, and the shell's exit request.
//
// `ending()` is the application's (the share slot, the open views and the call state); tests
// put recording steps in its place. Each step may run on
// any runtime thread and never fails (the share and call control log their own troubles).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/shell/app_handle.h"
#include "base/sync/channel.h"

namespace commands {

// The input of one running viewer helper: framed helper records.
using ViewerInput = std::shared_ptr<base::sync::Channel<std::string>>;

struct Ending {
  // The space of this device's running share, or "" when none runs.
  std::function<std::string()> share_space;
  // Marks the share finished, closes its bar and tells the page.
  std::function<boost::asio::awaitable<void>(const shell::AppHandle&)> finish_share;
  // Takes every viewer out of the open-views table, leaving it empty.
  std::function<std::vector<ViewerInput>()> take_viewers;
  // Whether a call that is not idle runs in the space.
  std::function<bool(std::string_view space)> call_in_space;
  // Ends the running call with the reason "left" (only resets the idle state when none runs).
  std::function<boost::asio::awaitable<void>(const shell::AppHandle&)> leave_call;
  // Asks the shell to end the event loop with the code.
  std::function<void(const shell::AppHandle&, int code)> exit;
};

Ending& ending();

// quit_app's work: the share finished, each viewer sent the close record and its input closed
// (a closed one skipped), the call left, then the exit request with 0.
boost::asio::awaitable<void> quit(const Ending& steps, const shell::AppHandle& app);

}  // namespace commands
