// The rendezvous relay's JSON messages: what the device sends (ToRelay) and what the relay sends
// (FromRelay), both objects tagged by "t", and the candidate set (Cands) both carry.
//
// Writing is compact JSON with "t" first and the fields in a fixed order; a relay that reads
// members by position must see them so. Reading is strict: one JSON value and only whitespace
// after it, "t" once and anywhere, only the four known tags, every field of the variant present
// and none twice, unsigned fields exact to their width; keys not listed are skipped.
// Pure functions; thread-compatible values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace json {
class Writer;
}

namespace proto {

inline constexpr std::uint32_t kRelayVersion = 2;
inline constexpr std::string_view kApp = "vokra/0.5.3";

// "unknown", "cone" or "symmetric"; empty when gathering was skipped. Read back unchecked.
struct Cands {
  std::vector<std::string> local;
  std::vector<std::string> srflx;
  std::string nat;

  void serialize(json::Writer& w) const;
  std::string to_json() const;
  bool operator==(const Cands&) const = default;
};

enum class RelayRole : std::uint8_t { host, viewer };
std::string_view role_text(RelayRole role);

// The messages the device sends.
struct HelloMsg {
  RelayRole role = RelayRole::viewer;
  std::uint32_t ver = kRelayVersion;
  Cands cands;
  // A host's allowed devices: SHA-256 of each key, 64 lower-case hex digits. Empty for viewers.
  std::vector<std::string> allow;
  std::string app = std::string(kApp);
};
struct AllowMsg {
  std::vector<std::string> allow;
};
struct UpdateMsg {
  Cands cands;
};
struct ConnectMsg {
  std::uint32_t req = 1;
  std::string host;  // the host's key, 64 lower-case hex digits
  Cands cands;
};

struct ToRelay {
  using Hello = HelloMsg;
  using Allow = AllowMsg;
  using Update = UpdateMsg;
  using Connect = ConnectMsg;

  std::variant<Hello, Allow, Update, Connect> msg;

  std::string serialize() const;
};

// The messages the relay sends.
struct WelcomeMsg {
  std::string ip;
  std::uint32_t max_kbps = 0;
  bool operator==(const WelcomeMsg&) const = default;
};
struct IncomingMsg {
  std::string viewer;  // the viewer's key in hex
  std::string ip;
  Cands cands;
  std::uint64_t chan = 0;
  std::uint64_t nonce = 0;
  bool operator==(const IncomingMsg&) const = default;
};
struct PeerMsg {
  std::uint32_t req = 0;
  std::string ip;
  Cands cands;
  std::uint64_t chan = 0;
  std::uint64_t nonce = 0;
  bool operator==(const PeerMsg&) const = default;
};
struct ErrorMsg {
  std::uint32_t req = 0;
  std::string code;
  bool operator==(const ErrorMsg&) const = default;
};

struct FromRelay {
  using Welcome = WelcomeMsg;
  using Incoming = IncomingMsg;
  using Peer = PeerMsg;
  using Error = ErrorMsg;

  std::variant<Welcome, Incoming, Peer, Error> msg;

  // The body of a text frame. Errors are the JSON readers' texts.
  static base::Result<FromRelay> from_slice(std::span<const std::uint8_t> body);
  // The same form back, "t" first and fields in table order (for tools and test peers' logs).
  std::string serialize() const;
  bool operator==(const FromRelay&) const = default;
};

// 64 ASCII hex digits (either case) after trimming white space, as 32 bytes; else nothing.
std::optional<std::array<std::uint8_t, 32>> parse_key_hex(std::string_view text);

}  // namespace proto
