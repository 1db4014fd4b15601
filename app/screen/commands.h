// The screen-sharing rows that start and stop this device's share: the start answers the share
// view or the error text the front-end reads, the stop answers null.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/screen/share.h"
#include "app/shell/app_handle.h"

namespace lib {
struct AppState;
}

namespace screen {

using Answer = std::expected<std::string, std::string>;

struct StartArgs {
  std::string space, channel;
  std::optional<std::string> source;  // none: the default source
  std::string text, ended_text;
};

// "no_space" before anything else; "already_sharing" while a share runs or another start is
// under way (no event for either); otherwise "screen" with `starting` true, the start, and
// "screen" again with whatever it left.
boost::asio::awaitable<Answer> screen_start(shell::AppHandle app, lib::AppState& state, StartArgs args);

// Ends the running share, if any; always null.
boost::asio::awaitable<Answer> screen_stop(shell::AppHandle app);

}  // namespace screen
