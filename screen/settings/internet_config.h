// The internet settings of screen sharing and calls: which relays (each with its pin), which
// STUN servers, and whether to go through a relay at once. Built afresh at every use from the
// network layer's built-in values; the environment overrides them only in test mode:
//
//   test mode            VOKRA_DATA present (any value, empty too), else VOKRA_SCREEN_TEST "1"
//   VOKRA_SCREEN_RELAYS  absent: built-in; "off" (blanks around allowed): none; else a relay list
//   VOKRA_SCREEN_STUN    absent: built-in; else split at ",", pieces trimmed, empties dropped
//   VOKRA_SCREEN_FORCE_RELAY  exactly "1"
//
// Pure functions over the process environment; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "net/internet/internet.h"

namespace screen {

using InternetConfig = internet::InternetConfig;
using udp = boost::asio::ip::udp;

// The variable's value in test mode when it is present and valid UTF-8; nothing otherwise.
std::optional<std::string> test_env(const char* name);

InternetConfig internet_config();

// The configured relays whose URL equals a wanted text once trimmed, each at most once, in the
// configuration's order; STUN servers and force_relay copied. A viewer reaches only relays of
// its own settings, with their own pins.
InternetConfig pick_relays(const InternetConfig& config, const std::vector<std::string>& wanted);

// The relay URLs, in order (what share and call announcements carry as "relays").
std::vector<std::string> clone_strings(const InternetConfig& config);

// "a.b.c.d:port" and "[v6]:port" texts as socket addresses, in order; any other text (a host
// name, blanks, no port) is skipped.
std::vector<udp::endpoint> parse_addrs(const std::vector<std::string>& texts);

// A decimal port, 0 to 65535, digits only.
std::optional<std::uint16_t> parse_port(std::string_view digits);

// Bytes of the Unicode white space character that starts `text` (UTF-8), or 0.
std::size_t space_at_front(std::string_view text);

// The text without the Unicode white space around it.
std::string_view trim_space(std::string_view text);

}  // namespace screen
