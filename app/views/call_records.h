// The app's own records of calls and screen shares, as the front-end reads them in the "call"
// and "screen" events: compact JSON, members in the order of each struct, appended to a caller's
// buffer. The calls and sharing code converts its own records to these at the app's edge.
//
// Floats are written in the shortest form that reads back (1.0 as "1.0"); a value that is not
// finite is written null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"
#include "base/json/writer.h"

namespace views {

// A call peer's media state as it announced it; `hand` (when it was raised) is left out while
// the hand is down.
struct PeerState {
  bool mic = false;
  bool cam = false;
  std::optional<std::int64_t> hand;
  bool screen = false;
};

struct PeerStats {
  std::uint16_t peer = 0;
  std::string device;
  std::string person;
  std::string name;
  std::string route;
  double rtt_ms = 0;
  double loss = 0;  // percent
  PeerState state;
};

// The local user's media state; unlike PeerState, `hand` is always written (null while down).
struct MediaState {
  bool mic = false;
  bool cam = false;
  std::optional<std::int64_t> hand;
  bool screen = false;
};

struct RelayStatus {
  std::string url;
  std::string region;
  std::string state;
  std::string public_addr;  // written as "public"
  std::string nat;          // "unknown", "cone" or "symmetric"
  std::string error;
};

struct ViewerStats {
  std::uint64_t id = 0;
  std::string device;
  std::string name;
  std::uint32_t kbps = 0;
  double rtt_ms = 0;
  std::optional<double> lat_ms;
  double fps = 0;
  std::uint64_t dropped = 0;
  std::string remote;
};

// The route class of a peer's address when viewing a shared screen.
enum class RouteKind : std::uint8_t { lan = 0, tailscale = 1, loopback = 2, maybe = 3, needs_relay = 4 };

// "lan", "tailscale", "loopback", "maybe", "needs_relay".
std::string_view route_kind_text(RouteKind k);
json::Value route_kind_value(RouteKind k);

void write_peer_state(json::Writer& w, const PeerState& s);
void write_peer_stats(json::Writer& w, const PeerStats& p);
void write_media_state(json::Writer& w, const MediaState& m);
void write_relay_status(json::Writer& w, const RelayStatus& r);
void write_viewer_stats(json::Writer& w, const ViewerStats& v);
void write_relays(json::Writer& w, const std::vector<RelayStatus>& list);
void write_viewers(json::Writer& w, const std::vector<ViewerStats>& list);

// The same, appended to a buffer.
void write_peer_stats(std::string& out, const PeerStats& p);
void write_media_state(std::string& out, const MediaState& m);
void write_relay_status(std::string& out, const RelayStatus& r);
void write_viewer_stats(std::string& out, const ViewerStats& v);

}  // namespace views
