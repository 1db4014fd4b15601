// The call rows that start, join and leave a call: each answers the call view (null for the
// leave) or the error text the front-end reads.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/shell/app_handle.h"

namespace lib {
struct AppState;
}

namespace call {

using Answer = std::expected<std::string, std::string>;

struct StartArgs {
  std::string space, channel, media;
  std::vector<std::string> ring;
  std::string text;
};

// A new call in a channel: "in_call" at once, or "ringing_out" in a direct conversation.
boost::asio::awaitable<Answer> start_call(shell::AppHandle app, lib::AppState& state, StartArgs args);

// Enters the call of message `msg` through its door.
boost::asio::awaitable<Answer> join_call(shell::AppHandle app, lib::AppState& state, std::string space,
                                         std::string msg, std::string media);

// The running call ended with "left"; while idle only the last end is rewritten and told.
boost::asio::awaitable<Answer> leave_call(shell::AppHandle app);

// Turns down the ring of `msg`, which never rings here again; when it is the ring now, its
// helper stops and the state goes idle as "declined". The caller is not told. Answers null.
boost::asio::awaitable<Answer> decline_call(shell::AppHandle app, std::string msg);

}  // namespace call
