// Where a space's anchor may be reached, and racing connections to it.
//
// Candidates come from the addresses the anchor was last reached at, the LAN map, the stored
// host names and the anchor's signed public endpoints, classed by route (LAN first). Every
// candidate is dialled at once from the client's one cached endpoint, LAN ones with a head
// start; the first peer holding the space's anchor key wins and the other attempts stop.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/result.h"
#include "core/client/client.h"
#include "net/quic/connection.h"
#include "net/quic/endpoint.h"
#include "net/transport/transport.h"

namespace client {

using udp = boost::asio::ip::udp;

inline constexpr std::string_view kCloseWrongAnchor = "wrong anchor";
inline constexpr auto kHandshakeLimit = std::chrono::milliseconds(2500);
inline constexpr auto kHeadStartStep = std::chrono::milliseconds(250);

struct AnchorCandidate {
  udp::endpoint addr;
  AnchorRoute route = AnchorRoute::public_;
  bool operator==(const AnchorCandidate&) const = default;
};

// Removes repeats (first kept), classes each address (Public when in `public_set`, else by its
// IP) and sorts by route, stably.
std::vector<AnchorCandidate> classify_candidates(const std::vector<udp::endpoint>& addrs,
                                                 const std::vector<udp::endpoint>& public_set);

// Never fails; an empty list when nothing is known. At most about 2 s (name resolution).
boost::asio::awaitable<std::vector<AnchorCandidate>> anchor_candidates(std::shared_ptr<Client> c);

struct AnchorConnection {
  udp::endpoint addr;
  AnchorRoute route = AnchorRoute::public_;
  std::shared_ptr<quic::Connection> connection;
};

struct CandidateAttempt {
  udp::endpoint addr;
  AnchorRoute route = AnchorRoute::public_;
  base::Result<transport::Connected> result;
};

// One attempt: the head start (route × 250 ms, none with a route limit), then the handshake
// within 2.5 s.
boost::asio::awaitable<CandidateAttempt> try_candidate(std::shared_ptr<quic::Endpoint> ep,
                                                       udp::endpoint addr, AnchorRoute route,
                                                       std::optional<AnchorRoute> limit);

// The first connection whose peer key, as lower-case hex, equals `anchor_key`; others are
// closed "wrong anchor". With a limit only strictly better routes are tried. Nothing when the
// endpoint cannot be made or no attempt wins. Never logs.
boost::asio::awaitable<std::optional<AnchorConnection>> connect_anchor(
    std::vector<AnchorCandidate> candidates, std::shared_ptr<Client> c,
    std::optional<std::string> anchor_key, std::optional<AnchorRoute> limit);

}  // namespace client
