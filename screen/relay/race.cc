/*
 * Races a QUIC connection to each candidate address against one relay-brokered connection and
 * returns the first success. Each attempt is a detached coroutine that shares a Race and posts one
 * PathResult into its channel, which has room for every attempt, so a send is refused only once
 * the channel is closed. The relayed attempt waits out relay_delay unless every direct attempt has
 * already failed, which wakes it early. race_paths takes outcomes until one succeeds or all have
 * reported, keeping the most telling failure through keep_failure; Settle then closes the channel
 * and closes any win that arrives late.
 */
#include "screen/relay/race.h"

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/encoding.h"
#include "base/sync/channel.h"
#include "base/sync/notify.h"
#include "net/transport/transport.h"
#include "screen/relay/candidates.h"

namespace screen::relay {
namespace {

using namespace asio::experimental::awaitable_operators;

struct Race {
  explicit Race(std::size_t capacity, std::size_t direct) : outcomes(capacity), pending(direct) {}
  base::sync::Channel<PathResult> outcomes;
  // Counts the direct attempts that have not yet failed; the failure that brings it to zero wakes
  // the relayed attempt.
  std::atomic<std::size_t> pending;
  base::sync::Notify wake;
};

void close_won(PathResult& r) {
  if (r && r->conn) r->conn->close(0, "");
}

// The queue has room for every attempt, so a refusal means the race is over.
void report(Race& race, PathResult r) {
  // The connection is taken before the result is moved, so that a success the channel refuses can
  // still be closed.
  auto conn = r ? r->conn : nullptr;
  if (!race.outcomes.try_send(std::move(r)) && conn) conn->close(0, "");
}

PathError unreachable(std::string text) { return {PathError::Kind::unreachable, std::move(text)}; }

asio::awaitable<void> connect_direct(std::shared_ptr<Race> race, std::shared_ptr<quic::Endpoint> endpoint,
                                     udp::endpoint addr, std::string device,
                                     std::chrono::milliseconds limit) {
  const std::string where = internet::endpoint_text(addr);
  // The || operator yields a variant: index 0 holds the connect result and index 1 the timer, and
  // whichever loses is cancelled.
  auto raced = co_await (transport::connect(*endpoint, addr) || sleep_for(limit));
  endpoint.reset();
  PathResult out;
  if (raced.index() == 1) {
    out = std::unexpected(unreachable(where + ": sin respuesta"));
  } else if (auto& connected = std::get<0>(raced); !connected) {
    out = std::unexpected(unreachable(where + ": " + connected.error().display()));
  } else if (hex_lower(connected->key) != device) {
    connected->connection->close(kWrongPeerCode, kWrongPeerReason);
    out = std::unexpected(PathError{PathError::Kind::wrong_peer, {}});
  } else {
    out = PathOutcome{std::move(connected->connection), connected->key, std::string(kPathDirect), std::nullopt};
  }
  // fetch_sub returns the previous value, so only the failure that takes pending from 1 to 0
  // notifies; successes never decrement it.
  if (!out && race->pending.fetch_sub(1) == 1) race->wake.notify();
  report(*race, std::move(out));
}

asio::awaitable<void> connect_relayed(std::shared_ptr<Race> race, RaceInputs in, crypto::PublicKey key,
                                      std::chrono::milliseconds delay) {
  // With a zero delay the relay starts at once; otherwise it starts after the delay or as soon as
  // all direct attempts have failed.
  if (delay > std::chrono::milliseconds::zero()) co_await (sleep_for(delay) || race->wake.wait());
  ConnectPeer connect = in.connect_peer;
  if (!connect) {
    connect = [](internet::InternetConfig s, identity::Identity id, std::shared_ptr<mux::Mux> m,
                 std::shared_ptr<quic::Endpoint> e, crypto::PublicKey k) {
      return relay::connect_peer(std::move(s), std::move(id), std::move(m), std::move(e), k);
    };
  }
  auto raced = co_await (connect(std::move(in.internet), std::move(in.identity), std::move(in.mux),
                                 std::move(in.endpoint), key) ||
                         sleep_for(in.relay_limit));
  PathResult out;
  // The three alternatives are flattened into one variant, in which index 2 is the relay limit.
  if (raced.index() == 2) {
    out = std::unexpected(unreachable("relevo: tiempo agotado por Internet"));
  } else if (raced.index() == 1) {
    // The operators flatten the connector's variant: route, error, then the limit.
    auto* err = &std::get<1>(raced);
    if (err->is_not_allowed()) {
      out = std::unexpected(PathError{PathError::Kind::denied, "not_allowed"});
    } else {
      out = std::unexpected(unreachable("relevo: " + std::get<PeerError::Failed>(err->why).text));
    }
  } else {
    auto& route = std::get<0>(raced);
    // A direct route found by the connector is labelled p2p, and only a relayed route keeps its
    // relay_link.
    const bool relayed = route.path == PathKind::relayed;
    out = PathOutcome{std::move(route.conn), route.key, std::string(relayed ? kPathRelay : kPathP2p),
                      relayed ? std::move(route.relay_link) : std::nullopt};
  }
  report(*race, std::move(out));
}

// Whatever the race leaves behind, decided or given up: later outcomes are refused, and
// successes already queued are closed.
struct Settle {
  std::shared_ptr<Race> race;
  // Runs when race_paths returns or its frame is destroyed, so winners still queued are closed
  // here and later ones are refused and closed by report.
  ~Settle() {
    race->outcomes.close();
    while (auto left = race->outcomes.try_receive()) close_won(*left);
  }
};

std::optional<crypto::PublicKey> decode_key(const std::string& device) {
  auto bytes = base::hex_decode(device);
  if (!bytes || bytes->size() != crypto::PublicKey{}.size()) return std::nullopt;
  crypto::PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

}  // namespace

// wrong_peer is kept once seen, and denied is never replaced by unreachable; otherwise the newer
// failure wins. For example, the sequence unreachable, denied, unreachable ends as denied.
void keep_failure(PathError& stored, PathError next) {
  using K = PathError::Kind;
  if (stored.kind == K::wrong_peer) return;
  if (stored.kind == K::denied && next.kind == K::unreachable) return;
  stored = std::move(next);
}

asio::awaitable<PathResult> race_paths(RaceInputs in) {
  auto ex = co_await asio::this_coro::executor;
  // force_relay takes effect only when a relay is configured; in that case no direct attempt
  // starts and the relayed one runs without delay.
  const bool force_relay = in.internet.force_relay && !in.internet.relays.empty();
  const std::size_t direct = force_relay ? 0 : in.addrs.size();
  // No relayed attempt starts without relays, or when device does not decode to exactly a public
  // key's length.
  const auto key = in.internet.relays.empty() ? std::nullopt : decode_key(in.device);

  auto race = std::make_shared<Race>(in.addrs.size() + 2, direct);
  Settle settle{race};
  for (std::size_t i = 0; i < direct; ++i) {
    asio::co_spawn(ex, connect_direct(race, in.endpoint, in.addrs[i], in.device, in.direct_timeout),
                   asio::detached);
  }
  // Counts the outcomes to await; with no addresses and no key this is zero and "sin direcciones"
  // is returned.
  const std::size_t started = direct + (key ? 1 : 0);
  if (key) {
    const auto delay = direct == 0 ? std::chrono::milliseconds::zero() : in.relay_delay;
    asio::co_spawn(ex, connect_relayed(race, in, *key, delay), asio::detached);
  }

  PathError last = unreachable("sin direcciones");
  for (std::size_t taken = 0; taken < started; ++taken) {
    auto next = co_await race->outcomes.async_receive();
    if (!next) break;
    // The first success ends the race, and Settle closes the channel behind it.
    if (*next) co_return std::move(*next);
    keep_failure(last, std::move(next->error()));
  }
  co_return std::unexpected(std::move(last));
}

}  // namespace screen::relay
