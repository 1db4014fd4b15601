// How a call ends on this device: the node, the helpers and the own call message closed, the
// state back to idle with the reason; and the UI texts of call messages.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/shell/app_handle.h"
#include "call/node/node.h"

namespace call {

// Nothing while idle. Otherwise the generation moves on, the screen share, the node and the
// media helper stop, the door's message turns "missed", "ended" or "moved", and the state goes
// idle with `reason` as its last end.
boost::asio::awaitable<void> end(std::string reason, shell::AppHandle app);

// The node's leave on its own executor; then its event queue is closed, so that the task that
// reads it ends even when no participant was left to say goodbye.
boost::asio::awaitable<void> leave_node(std::shared_ptr<node::CallNode> n);

// end("left"), then the media helper stopped even when no call ran.
boost::asio::awaitable<void> leave(shell::AppHandle app);

// The text of `key` in the interface language (the settings', else the system's), or
// `fallback` when that language has none.
std::string ui_text(const shell::AppHandle& app, std::string_view key, std::string_view fallback);

}  // namespace call
