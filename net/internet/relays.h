// The relays a device may use and the STUN servers it asks for its public address.
//
// A relay entry carries a pin: the SHA-256 of the relay's Ed25519 key, which the inner TLS checks.
// The built-in relay, its pin and the public STUN server are build settings (VOKRA_RELAY_HOST,
// VOKRA_RELAY_PIN, VOKRA_PUBLIC_STUN); without a valid built-in pin there is no built-in relay
// and setting entries without a pin of their own are left out. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/signal/tls.h"

namespace internet {

struct RelayServer {
  std::string url;    // as written
  std::string label;  // "us" for the built-in entry, "custom" for entries of a setting
  relay_signal::Pin pin{};
  bool operator==(const RelayServer&) const = default;
};

// The built-in list: wss://HOST/marvoth/v1 labelled "us", or nothing without a built-in pin.
std::vector<RelayServer> default_relays();

// Items split at every ",", " " and ";", each read by parse_relay_entry with the built-in pin.
std::vector<RelayServer> parse_relays(std::string_view setting);
// The same with another default pin (none: items without a pin are left out).
std::vector<RelayServer> parse_relays(std::string_view setting, const std::optional<relay_signal::Pin>& default_pin);

// "URL@PIN" (the last "@" followed by 64 hex digits) or "URL" with `default_pin`; the URL must be
// a relay address. Nothing for an empty or unusable item, or a missing pin with no default.
std::optional<RelayServer> parse_relay_entry(std::string_view item,
                                             const std::optional<relay_signal::Pin>& default_pin);

// The built-in pin, when the build carries a valid one.
std::optional<relay_signal::Pin> default_pin();

// "HOST:3478" of the built-in relay, then the public STUN server.
std::vector<std::string> default_stun_servers();

}  // namespace internet
