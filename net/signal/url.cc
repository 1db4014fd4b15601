/*
 * Splits a relay address into scheme, authority and path, then takes a numeric port off the end of
 * the authority. The port defaults to 443 for the secure schemes and 80 otherwise.
 */
#include "net/signal/url.h"

#include <algorithm>

namespace relay_signal {

std::optional<RelayUrl> parse_url(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = text.substr(0, sep);
  RelayUrl url;
  if (scheme == "wss" || scheme == "https") {
    url.secure = true;
  } else if (scheme != "ws" && scheme != "http") {
    return std::nullopt;
  }
  std::string_view rest = text.substr(sep + 3);
  std::string_view authority = rest;
  url.path = "/";
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    url.path = std::string(rest.substr(slash));
  }
  std::string_view host = authority;
  url.port = url.secure ? 443 : 80;
  // The last colon is used so a bracketed IPv6 literal keeps its inner colons: "[::1]:9000" gives
  // host "[::1]" and port 9000, while "[::1]" alone ends in "1]", which is not all digits, so the
  // whole authority becomes the host.
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    const std::string_view digits = authority.substr(colon + 1);
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(),
                                       [](char c) { return c >= '0' && c <= '9'; })) {
      unsigned long port = 0;
      for (char c : digits) {
        port = port * 10 + static_cast<unsigned long>(c - '0');
        // The range is checked after each digit, so a long run of digits fails before the
        // accumulator can overflow; "70000" fails at its last digit.
        if (port > 65535) return std::nullopt;
      }
      url.port = static_cast<std::uint16_t>(port);
      host = authority.substr(0, colon);
    }
  }
  if (host.empty()) return std::nullopt;
  url.host = std::string(host);
  return url;
}

}  // namespace relay_signal
