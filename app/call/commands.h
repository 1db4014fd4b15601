// The call rows that start, join and leave a call: each answers the call view (null for the
// leave) or the error text the front-end reads.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/shell/app_handle.h"
#include "core/client/client.h"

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

// The own microphone, camera and raised hand, each left as it is when absent; the helper and
// the node are told, and the answer is the view after the change. Works in every phase.
boost::asio::awaitable<Answer> set_media(shell::AppHandle app, std::optional<bool> mic, std::optional<bool> cam,
                                         std::optional<bool> hand);

// Shows a screen (`source` in the helper's syntax, the first monitor when absent) to the
// call's peers, or stops showing it; the answer is the call view, or "not_in_call",
// "helper: " and the system's text, "cancelled", "capture: " and the helper's text.
boost::asio::awaitable<Answer> share_screen(shell::AppHandle app, bool on, std::optional<std::string> source);

// The directory's name of `person`; empty when the directory cannot be read or lists nobody so.
std::string person_name(client::Client& client, std::string_view person);

}  // namespace call
