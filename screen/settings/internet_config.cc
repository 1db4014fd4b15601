/*
 * Builds the device's internet settings. They come from environment variables only in test mode,
 * which VOKRA_DATA (any value) or VOKRA_SCREEN_TEST=1 turns on; otherwise the built-in relay and
 * STUN defaults are used. A value that is not valid UTF-8 counts as unset. Helpers trim ASCII and
 * a set of Unicode space characters from UTF-8 text, and read ports and IPv4 or bracketed IPv6
 * addresses. pick_relays then narrows a configuration to wanted relay URLs.
 */
#include "screen/settings/internet_config.h"

#include <cstdlib>

#include "base/json/reader.h"

namespace screen {
namespace {

bool test_mode() {
  if (std::getenv("VOKRA_DATA") != nullptr) return true;
  const char* t = std::getenv("VOKRA_SCREEN_TEST");
  return t != nullptr && std::string_view(t) == "1";
}

// Length of the white space character that ends `s`, or 0.
std::size_t space_at_back(std::string_view s) {
  // Tries the last 1, 2 and 3 bytes and skips starts that fall on a continuation byte. The first
  // start on a lead or ASCII byte decides: only if space_at_front reads exactly n bytes there is
  // it a trailing space. For "a\xC2\xA0", n=1 starts at A0 and is skipped, and n=2 reads 2, so it
  // returns 2.
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    const auto start = s.substr(s.size() - n);
    const auto lead = static_cast<unsigned char>(start[0]);
    if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: its character starts further back
    return space_at_front(start) == n ? n : 0;
  }
  return 0;
}

// Splits at the last colon so that a bracketed IPv6 host keeps its own colons: "[::1]:443" gives
// ::1 port 443. An unbracketed IPv6 text such as "::1:80" reaches the IPv4 parse and is rejected.
std::optional<udp::endpoint> parse_addr(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  boost::system::error_code ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (host.find('%') != std::string_view::npos) return std::nullopt;  // no zone ids
    const auto a = boost::asio::ip::make_address_v6(host, ec);
    if (ec) return std::nullopt;
    return udp::endpoint(a, *port);
  }
  // inet_pton's dotted form only: four decimal parts, nothing around them.
  const auto a = boost::asio::ip::make_address_v4(host, ec);
  if (ec) return std::nullopt;
  return udp::endpoint(a, *port);
}

}  // namespace

// Recognises ASCII space and 0x09–0x0D as one byte, U+0085 and U+00A0 as two, and listed code
// points behind lead bytes E1–E3 as three. For E3 80 80 the value is 3 << 12 = 0x3000, so it
// returns 3. Any other start returns 0.
std::size_t space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = static_cast<unsigned char>(s[0]);
  if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return 1;
  auto cp = [&](std::size_t n) -> std::optional<unsigned> {
    if (s.size() < n) return std::nullopt;
    // The payload bits of the lead byte: 5 for a two-byte sequence, 4 for a three-byte one.
    unsigned v = n == 2 ? b & 0x1F : b & 0x0F;
    for (std::size_t i = 1; i < n; ++i) v = v << 6 | (static_cast<unsigned char>(s[i]) & 0x3F);
    return v;
  };
  if (b == 0xC2) {
    const auto v = cp(2);
    return v && (*v == 0x85 || *v == 0xA0) ? 2 : 0;
  }
  if (b == 0xE1 || b == 0xE2 || b == 0xE3) {
    const auto v = cp(3);
    if (!v) return 0;
    const bool space = *v == 0x1680 || (*v >= 0x2000 && *v <= 0x200A) || *v == 0x2028 ||
                       *v == 0x2029 || *v == 0x202F || *v == 0x205F || *v == 0x3000;
    return space ? 3 : 0;
  }
  return 0;
}

// Accepts 1 to 5 ASCII digits with no sign. Five digits keep v at most 99999, so it cannot
// overflow before the range check. "00080" gives 80, "0" is accepted and "65536" is refused.
std::optional<std::uint16_t> parse_port(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// Removes whole space characters from both ends, so a partial UTF-8 sequence at either end is left
// in place.
std::string_view trim_space(std::string_view text) {
  while (const std::size_t n = space_at_front(text)) text.remove_prefix(n);
  while (const std::size_t n = space_at_back(text)) text.remove_suffix(n);
  return text;
}

// Returns nothing outside test mode, and also when the variable is unset or not valid UTF-8.
std::optional<std::string> test_env(const char* name) {
  if (!test_mode()) return std::nullopt;
  const char* v = std::getenv(name);
  if (v == nullptr || !json::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// Relays set to "off" (after trimming) leaves the list empty; any other value is parsed, and unset
// uses the defaults. STUN is a comma-separated list with each piece trimmed and empty pieces
// dropped, so " a, ,b" gives a and b; a set but empty value gives no servers. Forcing the relay
// needs exactly "1", untrimmed.
InternetConfig internet_config() {
  InternetConfig c;
  if (auto relays = test_env("VOKRA_SCREEN_RELAYS")) {
    if (trim_space(*relays) != "off") c.relays = internet::parse_relays(*relays);
  } else {
    c.relays = internet::default_relays();
  }
  if (auto stun = test_env("VOKRA_SCREEN_STUN")) {
    std::string_view rest = *stun;
    for (;;) {
      const auto comma = rest.find(',');
      const auto piece = trim_space(rest.substr(0, comma));
      if (!piece.empty()) c.stun.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  } else {
    c.stun = internet::default_stun_servers();
  }
  const auto force = test_env("VOKRA_SCREEN_FORCE_RELAY");
  c.force_relay = force && *force == "1";
  return c;
}

// Keeps the configuration's order, not that of `wanted`. Each configured relay is taken at most
// once, when some trimmed wanted entry equals its URL exactly.
InternetConfig pick_relays(const InternetConfig& config, const std::vector<std::string>& wanted) {
  InternetConfig out{{}, config.stun, config.force_relay};
  for (const auto& relay : config.relays) {
    for (const auto& w : wanted) {
      if (trim_space(w) == relay.url) {
        out.relays.push_back(relay);
        break;
      }
    }
  }
  return out;
}

// The configured relays' URLs, in configuration order.
std::vector<std::string> clone_strings(const InternetConfig& config) {
  std::vector<std::string> out;
  for (const auto& r : config.relays) out.push_back(r.url);
  return out;
}

// Texts that do not parse as an address are dropped; the rest keep their order.
std::vector<udp::endpoint> parse_addrs(const std::vector<std::string>& texts) {
  std::vector<udp::endpoint> out;
  for (const auto& t : texts) {
    if (auto a = parse_addr(t)) out.push_back(*a);
  }
  return out;
}

}  // namespace screen
