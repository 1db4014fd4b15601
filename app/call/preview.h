// The camera and microphone preview before a call: the media helper runs, no node, nobody
// else sees it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/shell/app_handle.h"

namespace call {

// From idle, preview or an incoming ring: the helper started with the camera on exactly for
// media "video", the call view answered. "busy" in any other phase, else start_helper's text.
boost::asio::awaitable<std::expected<std::string, std::string>> preview(shell::AppHandle app, std::string space,
                                                                        std::string channel,
                                                                        std::string media);

// Ends a preview (and only a preview): the helper stopped, the call back to idle. Answers null.
boost::asio::awaitable<std::string> cancel_preview(shell::AppHandle app);

}  // namespace call
