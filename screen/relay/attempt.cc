/*
 * Single attempts on a peer. try_peer races one QUIC dial against a timer and then checks the key
 * the peer presents. direct_attempt and relayed_attempt wait out their delay and call try_peer
 * with their own limit. The relayed one first gets a synthetic address for the relay channel from
 * the Mux, and takes it back from the Mux on failure. punch_task runs punch after a delay. Each
 * attempt packs its result and path into an AttemptOutcome for the caller that races them.
 */
#include "screen/relay/attempt.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/internet/internet.h"
#include "screen/relay/candidates.h"

namespace screen::relay {
namespace {

using namespace asio::experimental::awaitable_operators;

base::Error attempt_error(std::string text) { return base::Error(std::move(text), base::ErrorKind::net); }

}  // namespace

asio::awaitable<base::Result<transport::Connected>> try_peer(std::shared_ptr<quic::Endpoint> endpoint,
                                                             udp::endpoint addr,
                                                             crypto::PublicKey expected,
                                                             Duration limit) {
  // The address text is computed once, before the race, so that both failure messages can name it.
  const std::string where = internet::endpoint_text(addr);
  // With the || operator the first operation to finish wins and the other is cancelled. Index 0
  // holds the connect result and index 1 the timer, so 1 means the limit ran out.
  auto raced = co_await (transport::connect(*endpoint, addr) || sleep_for(limit));
  // Releases this attempt's reference to the endpoint as soon as the dial is settled, instead of
  // holding it through the key check and return.
  endpoint.reset();
  if (raced.index() == 1) co_return base::fail(attempt_error(where + " no contesta"));
  auto connected = std::move(std::get<0>(raced));
  if (!connected) co_return base::fail(std::move(connected).error());
  // The handshake succeeded but with another identity. Closing with kWrongPeerCode and
  // kWrongPeerReason tells the far side why before the failure is returned.
  if (connected->key != expected) {
    connected->connection->close(kWrongPeerCode, kWrongPeerReason);
    co_return base::fail(attempt_error("en " + where + " hay otro aparato"));
  }
  co_return std::move(*connected);
}

asio::awaitable<AttemptOutcome> direct_attempt(Duration delay, udp::endpoint addr,
                                               std::shared_ptr<quic::Endpoint> endpoint,
                                               crypto::PublicKey expected, Timings timings) {
  co_await sleep_for(delay);
  auto result = co_await try_peer(std::move(endpoint), addr, expected, timings.direct_limit);
  co_return AttemptOutcome{PathKind::direct, std::move(result)};
}

asio::awaitable<AttemptOutcome> relayed_attempt(Duration delay, std::shared_ptr<mux::Mux> mux,
                                                mux::RelaySender sender,
                                                std::shared_ptr<quic::Endpoint> endpoint,
                                                std::uint64_t channel, crypto::PublicKey expected,
                                                Timings timings) {
  co_await sleep_for(delay);
  const udp::endpoint addr = mux->relay_addr(channel, std::move(sender));
  auto result = co_await try_peer(std::move(endpoint), addr, expected, timings.relayed_limit);
  // Only a failed dial removes the address. Without this step an unanswered channel would leave a
  // route in the Mux, which the attempt test checks for.
  if (!result) mux->remove_relay_addr(addr);
  co_return AttemptOutcome{PathKind::relayed, std::move(result)};
}

asio::awaitable<void> punch_task(Duration delay, std::vector<udp::endpoint> candidates,
                                 std::shared_ptr<mux::Mux> mux, std::uint64_t nonce,
                                 Timings timings) {
  // With no candidates it returns before the delay, so a race with no direct candidates never
  // starts punching.
  if (candidates.empty()) co_return;
  co_await sleep_for(delay);
  co_await punch(std::move(candidates), timings.punch_window, std::move(mux), nonce);
}

}  // namespace screen::relay
