// The path race towards one peer device: a direct attempt to each of its addresses, all at
// once, and at most one attempt through the relays, given a head start behind them; the first
// connection to the right device wins.
//
// Every attempt reports exactly one outcome to a queue with room for all of them and one more,
// so none ever waits. A direct attempt that fails lowers the count of direct attempts still
// pending; the one that brings it to zero wakes the relayed attempt at once (the wake-up keeps
// its permit until the relayed attempt waits). Attempts are never cancelled: each runs to its
// own limit, and a success that arrives after the race was decided, or after the caller gave
// it up, is refused and its connection closed.
//
// Of the failures the race keeps the most telling: a wrong peer is never replaced, a denial is
// replaced only by a denial or a wrong peer, an unreachable path by anything; among equals the
// later one stands. With nothing started the answer is unreachable "sin direcciones".
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/crypto/sealed_box.h"
#include "net/identity/identity.h"
#include "net/internet/internet.h"
#include "net/mux/mux.h"
#include "net/quic/connection.h"
#include "net/quic/endpoint.h"
#include "net/signal/signal.h"
#include "screen/relay/connect_peer.h"

namespace screen::relay {

inline constexpr std::string_view kPathDirect = "direct";
inline constexpr std::string_view kPathRelay = "relay";
inline constexpr std::string_view kPathP2p = "p2p";

// A won path: the connection, the key the peer presented, "direct", "relay" (carried by a
// relay's channel) or "p2p" (a direct connection the relays helped to find), and for "relay"
// the signalling session that keeps the channel open.
struct PathOutcome {
  std::shared_ptr<quic::Connection> conn;
  crypto::PublicKey key{};
  std::string path;
  std::optional<relay_signal::Signal> relay_link;
};

struct PathError {
  enum class Kind { unreachable, denied, wrong_peer };
  Kind kind = Kind::unreachable;
  std::string text;  // empty for wrong_peer
  bool operator==(const PathError&) const = default;
};

using PathResult = std::expected<PathOutcome, PathError>;

// The relays' part of the race; relay::connect_peer unless a test scripts it.
using ConnectPeer = std::function<asio::awaitable<PeerResult>(
    internet::InternetConfig, identity::Identity, std::shared_ptr<mux::Mux>,
    std::shared_ptr<quic::Endpoint>, crypto::PublicKey)>;

struct RaceInputs {
  std::shared_ptr<quic::Endpoint> endpoint;  // its default client configuration installed
  std::shared_ptr<mux::Mux> mux;             // the one under `endpoint`
  identity::Identity identity;
  internet::InternetConfig internet;
  // The peer's key as 64 hex digits. A direct path's key must spell it exactly in lower case
  // (an upper-case device is a wrong peer there); the relays' part decodes either case.
  std::string device;
  std::vector<udp::endpoint> addrs;
  std::chrono::milliseconds direct_timeout{4000};
  std::chrono::milliseconds relay_delay{1500};
  std::chrono::milliseconds relay_limit{15000};
  ConnectPeer connect_peer;  // empty: relay::connect_peer
};

// Runs the race on the caller's executor and gives the first success or the kept failure.
// Giving up the await leaves the attempts to run out; what they win later is closed.
asio::awaitable<PathResult> race_paths(RaceInputs in);

// The failure the race keeps when `next` arrives after `stored`.
void keep_failure(PathError& stored, PathError next);

}  // namespace screen::relay
