// Single connection attempts towards a peer whose key is known: one QUIC dial under a limit
// and the check of the key the peer presents. The owner races several of them (direct ones to
// each candidate, one through the relay) next to a punch task, and aborts the losers. Attempts
// log nothing; their outcome is all they give back.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/crypto/sealed_box.h"
#include "base/result.h"
#include "net/mux/mux.h"
#include "net/quic/endpoint.h"
#include "net/transport/transport.h"
#include "screen/relay/timings.h"

namespace screen::relay {

namespace asio = boost::asio;
using udp = asio::ip::udp;

inline constexpr std::uint64_t kWrongPeerCode = 1;
inline constexpr std::string_view kWrongPeerReason = "wrong peer";

enum class PathKind { direct, relayed };

struct AttemptOutcome {
  PathKind path = PathKind::direct;
  base::Result<transport::Connected> result;
};

// transport::connect under `limit`: "ADDR no contesta" when the limit passes first (the pending
// dial is given up), transport::connect's error as it is, or, for another key, "en ADDR hay
// otro aparato" after closing with application code 1 "wrong peer".
asio::awaitable<base::Result<transport::Connected>> try_peer(std::shared_ptr<quic::Endpoint> endpoint,
                                                             udp::endpoint addr,
                                                             crypto::PublicKey expected,
                                                             Duration limit);

// After `delay`, try_peer to one candidate with the direct limit (6 s).
asio::awaitable<AttemptOutcome> direct_attempt(Duration delay, udp::endpoint addr,
                                               std::shared_ptr<quic::Endpoint> endpoint,
                                               crypto::PublicKey expected, Timings timings = {});

// After `delay`, try_peer to the channel's synthetic address (the sender passes to the Mux)
// with the relayed limit (10 s). A failure removes the address from the Mux; a success leaves
// it to the connection.
asio::awaitable<AttemptOutcome> relayed_attempt(Duration delay, std::shared_ptr<mux::Mux> mux,
                                                mux::RelaySender sender,
                                                std::shared_ptr<quic::Endpoint> endpoint,
                                                std::uint64_t channel, crypto::PublicKey expected,
                                                Timings timings = {});

// After `delay`, punch towards every candidate for the punch window (4 s).
asio::awaitable<void> punch_task(Duration delay, std::vector<udp::endpoint> candidates,
                                 std::shared_ptr<mux::Mux> mux, std::uint64_t nonce,
                                 Timings timings = {});

}  // namespace screen::relay
