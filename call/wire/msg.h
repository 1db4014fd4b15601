// The call's control message Msg and its records PeerState and Member, one per control frame
// on a peer's control stream.
//
// Reading: a JSON object whose member `op` (anywhere, exact and case-sensitive) names the
// variant; any other op, "unknown" and "HELLO" included, reads as Unknown, and Bye and Unknown
// skip every other member, repeated ones too. Known variants and records skip members they do
// not read, take the defaults below for absent ones, and fail on a repeated field. An array of
// the op and then the fields in declared order is read too; nothing writes one. Errors of the
// text carry a position; errors of a variant's fields do not ("missing field `call`").
//
// Writing: compact JSON, `op` first, then every field in declared order; a PeerState leaves
// `hand` out while the hand is down.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/json/record.h"
#include "base/result.h"

namespace call::wire {

// The protocol version every hello of this system carries.
inline constexpr std::uint32_t kProto = 1;

struct PeerState {
  bool mic = false;
  bool cam = false;
  std::optional<std::int64_t> hand;  // when it was raised, Unix ms; none while down
  bool screen = false;

  static constexpr std::string_view kJsonName = "PeerState";
  static constexpr auto json_fields() {
    return std::tuple{
        json::defaulted("mic", &PeerState::mic, [] { return false; }),
        json::defaulted("cam", &PeerState::cam, [] { return false; }),
        json::optional("hand", &PeerState::hand)
            .omit_when([](const std::optional<std::int64_t>& h) { return !h.has_value(); }),
        json::defaulted("screen", &PeerState::screen, [] { return false; })};
  }
  bool operator==(const PeerState&) const = default;
};

struct Member {
  std::string device;
  std::string name;
  std::vector<std::string> addrs;

  static constexpr std::string_view kJsonName = "Member";
  static constexpr auto json_fields() {
    return std::tuple{
        json::required("device", &Member::device),
        json::defaulted("name", &Member::name, [] { return std::string(); }),
        json::defaulted("addrs", &Member::addrs, [] { return std::vector<std::string>(); })};
  }
  bool operator==(const Member&) const = default;
};

#define VOKRA_CALL_VARIANT(Name, op)                        \
  static constexpr std::string_view kOp = op;               \
  static constexpr std::string_view kJsonName = #Name;      \
  static constexpr std::string_view kJsonVariantOf = "Msg"; \
  bool operator==(const Name&) const = default;

struct Hello {
  std::string call;
  std::string token;  // standard Base64
  std::uint32_t proto = kProto;
  std::string app;
  std::vector<std::string> addrs;
  PeerState state;
  VOKRA_CALL_VARIANT(Hello, "hello")
  static constexpr auto json_fields() {
    return std::tuple{
        json::required("call", &Hello::call), json::required("token", &Hello::token),
        json::required("proto", &Hello::proto),
        json::defaulted("app", &Hello::app, [] { return std::string(); }),
        json::defaulted("addrs", &Hello::addrs, [] { return std::vector<std::string>(); }),
        json::defaulted("state", &Hello::state, [] { return PeerState{}; })};
  }
};
struct Welcome {
  PeerState state;
  std::vector<Member> roster;
  VOKRA_CALL_VARIANT(Welcome, "welcome")
  static constexpr auto json_fields() {
    return std::tuple{
        json::defaulted("state", &Welcome::state, [] { return PeerState{}; }),
        json::defaulted("roster", &Welcome::roster, [] { return std::vector<Member>(); })};
  }
};
struct Denied {
  std::string reason;
  VOKRA_CALL_VARIANT(Denied, "denied")
  static constexpr auto json_fields() {
    return std::tuple{json::required("reason", &Denied::reason)};
  }
};
struct State {
  PeerState state;
  VOKRA_CALL_VARIANT(State, "state")
  static constexpr auto json_fields() { return std::tuple{json::required("state", &State::state)}; }
};
struct Key {
  std::uint8_t track = 0;  // 0 camera, 1 shared screen
  VOKRA_CALL_VARIANT(Key, "key")
  static constexpr auto json_fields() {
    return std::tuple{json::defaulted("track", &Key::track, [] { return std::uint8_t{0}; })};
  }
};
struct Ping {
  std::uint64_t t = 0;  // the sender's wall clock, microseconds since 1970
  VOKRA_CALL_VARIANT(Ping, "ping")
  static constexpr auto json_fields() { return std::tuple{json::required("t", &Ping::t)}; }
};
struct Pong {
  std::uint64_t t = 0;  // the ping's, unchanged
  std::uint64_t s = 0;  // the answering side's wall clock
  VOKRA_CALL_VARIANT(Pong, "pong")
  static constexpr auto json_fields() {
    return std::tuple{json::required("t", &Pong::t), json::required("s", &Pong::s)};
  }
};
struct Bye {
  VOKRA_CALL_VARIANT(Bye, "bye")
  static constexpr auto json_fields() { return std::tuple{}; }
};
struct Unknown {
  VOKRA_CALL_VARIANT(Unknown, "unknown")
  static constexpr auto json_fields() { return std::tuple{}; }
};

#undef VOKRA_CALL_VARIANT

using Msg = std::variant<Hello, Welcome, Denied, State, Key, Ping, Pong, Bye, Unknown>;

std::string serialize(const Msg& m);
// Appends the JSON form to `out`.
void serialize(const Msg& m, std::string& out);
// One whole body: the message, then only space, tab, CR and LF.
base::Result<Msg> parse_msg(std::span<const std::uint8_t> body);

}  // namespace call::wire
