// The start of a screen share: the helper in its share mode and its first event, the screen
// host and its relays, the share message, the slot, the threads and tasks, the share bar.
//
// Failures answer the front-end's texts: "no_helper", "helper: " and the system's text, the
// system's text alone (a thread), "cancelled", "capture: " and the helper's message ("?"
// without one; "helper_exit" when it ended first, "timeout" when it said nothing in time), or
// the display text of an identity, host or client error. A failed start leaves no helper
// behind: it is stopped and waited for (killed after about 2 s) off the caller's way.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app/screen/share.h"
#include "app/shell/app_handle.h"
#include "base/json/value.h"

namespace client {
class Client;
}

namespace screen {

inline constexpr std::string_view kDefaultSource = "monitor:0";

// The shared rectangle on the desktop.
struct ShareArea {
  std::int32_t x = 0, y = 0, w = 0, h = 0;
  bool operator==(const ShareArea&) const = default;
};

// What the helper's "ready" says of the share.
struct ReadyInfo {
  std::string source;              // "monitor" when not a text
  std::optional<ShareArea> area;   // only when all four members are integers
  std::uint64_t width = 1920;      // the encoded picture; non-negative integers only
  std::uint64_t height = 1080;
};
ReadyInfo read_ready(const json::Value& ready);

struct ShareRates {
  std::uint32_t max_kbps = 0;
  std::uint32_t start_kbps = 0;
};
// 6000 kbit/s from 1 500 001 pixels on, else 4000; the start is half.
ShareRates share_rates(std::uint64_t width, std::uint64_t height);

// The helper's arguments after its path.
std::vector<std::string> share_args(const std::optional<std::string>& source);

boost::asio::awaitable<std::expected<ShareView, std::string>> start_share(
    std::optional<std::string> source, shell::AppHandle app, std::shared_ptr<client::Client> client,
    std::string space, std::string channel, std::string text, std::string ended_text);

}  // namespace screen
