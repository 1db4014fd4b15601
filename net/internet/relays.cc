/*
 * Builds relay and STUN server lists from build settings and from a user setting text.
 * default_relays and default_stun_servers read the macros. parse_relays splits a setting into
 * items, and parse_relay_entry reads each item, falling back to a given pin. Every function
 * computes only from its arguments and the macros.
 */
#include "net/internet/relays.h"

#include "net/proto/relay_msg.h"
#include "net/signal/url.h"

#ifndef VOKRA_RELAY_HOST
// These defaults apply only when the build does not define the macro.
#define VOKRA_RELAY_HOST "relay.vokra.invalid"
#endif
#ifndef VOKRA_RELAY_PIN
#define VOKRA_RELAY_PIN ""
#endif
#ifndef VOKRA_PUBLIC_STUN
#define VOKRA_PUBLIC_STUN "stun.vokra.invalid:3478"
#endif

namespace internet {
namespace {

constexpr std::string_view kRelayPath = "/marvoth/v1";
constexpr std::string_view kStunPort = "3478";

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<relay_signal::Pin> default_pin() { return proto::parse_key_hex(VOKRA_RELAY_PIN); }

std::vector<RelayServer> default_relays() {
  auto pin = default_pin();
  if (!pin) return {};
  return {RelayServer{"wss://" + std::string(VOKRA_RELAY_HOST) + std::string(kRelayPath), "us", *pin}};
}

std::optional<RelayServer> parse_relay_entry(std::string_view item,
                                             const std::optional<relay_signal::Pin>& fallback) {
  item = trim(item);
  if (item.empty()) return std::nullopt;
  std::string_view url = item;
  std::optional<relay_signal::Pin> pin;
  if (const auto at = item.rfind('@'); at != std::string_view::npos) {
    if (auto p = proto::parse_key_hex(item.substr(at + 1))) {
      pin = *p;
      url = item.substr(0, at);
    }
  }
  // A pin written in the item beats the fallback.
  if (!pin) pin = fallback;
  if (!pin || !relay_signal::parse_url(url)) return std::nullopt;
  return RelayServer{std::string(url), "custom", *pin};
}

std::vector<RelayServer> parse_relays(std::string_view setting) { return parse_relays(setting, default_pin()); }

std::vector<RelayServer> parse_relays(std::string_view setting, const std::optional<relay_signal::Pin>& fallback) {
  std::vector<RelayServer> out;
  std::size_t start = 0;
  // i == size acts as a final separator so the last item is read. Adjacent separators give empty
  // items, which parse_relay_entry drops.
  for (std::size_t i = 0; i <= setting.size(); ++i) {
    if (i == setting.size() || setting[i] == ',' || setting[i] == ' ' || setting[i] == ';') {
      if (auto r = parse_relay_entry(setting.substr(start, i - start), fallback)) out.push_back(std::move(*r));
      start = i + 1;
    }
  }
  return out;
}

std::vector<std::string> default_stun_servers() {
  // The built-in relay host is listed first, on port 3478, ahead of the public STUN server.
  return {std::string(VOKRA_RELAY_HOST) + ":" + std::string(kStunPort), std::string(VOKRA_PUBLIC_STUN)};
}

}  // namespace internet
