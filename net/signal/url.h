// Relay addresses: "ws://", "wss://", "http://" or "https://", an authority and a path. The
// secure schemes put a web TLS layer under the WebSocket. The text is taken as it is, untrimmed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace relay_signal {

struct RelayUrl {
  bool secure = false;
  std::string host;  // never empty; an IPv6 literal keeps its brackets
  std::uint16_t port = 0;
  std::string path;  // starts with "/"
  bool operator==(const RelayUrl&) const = default;
};

// The scheme exactly (lower case); the path from the first "/"; a port only when the text after
// the authority's last ":" is all digits (and fits 16 bits, else no result); 443 or 80 otherwise,
// the whole authority then being the host.
std::optional<RelayUrl> parse_url(std::string_view text);

}  // namespace relay_signal
