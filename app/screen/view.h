// Viewing a screen that another device shares: the body of the front-end's screen_view.
//
// Checks the share message and its sharer, classifies how the sharer's addresses are reached
// from here, connects to the sharer's host, starts the helper's viewer window and hands the
// three to a viewing session (view_session.h), then answers at once. At most one window per
// share message is open: asking again brings that window to the front.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/lib/app_state.h"
#include "base/json/value.h"

namespace screen {

inline constexpr std::string_view kViewerApp = "0.5.3";

// The viewer helper's arguments: "view", "--title" `title`, "--ui" and `ui` as compact JSON
// (a string keeps its quotes, null is "null"), then "--dark" last when `dark`.
std::vector<std::string> viewer_args(const std::string& title, const json::Value& ui, bool dark);

// {"ok":true,"reach":<route class>,"route":<path>} for a new session, {"already":true,"ok":true}
// for a window that is still open; else one error text: "no_space", "no_helper", the store's
// text, "no_msg", "no_screen", "ended", "denied:<why>", "needs_relay", the identity's text,
// "unreachable", "wrong_peer", "helper: <system text>".
boost::asio::awaitable<std::expected<json::Value, std::string>> view_share(lib::AppState& state, std::string space,
                                                                     std::string msg, std::string title,
                                                                     json::Value ui, bool force);

}  // namespace screen
