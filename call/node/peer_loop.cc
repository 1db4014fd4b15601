// What arrives from a listed peer: its control messages (and the end of its session), pings
// every period, audio datagrams and one video frame per unidirectional stream; and the redial
// of a dialled peer that was lost.
#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/log.h"
#include "call/node/dial.h"
#include "call/node/tasks.h"
#include "call/node/wait.h"
#include "call/wire/frame.h"
#include "call/wire/media.h"
#include "screen/settings/internet_config.h"

namespace call::node {

namespace {

// The replacement of a connection the peer closed as the losing duplicate is under way when
// it closes; a handshake and a greeting on a slow path fit well within this.
constexpr Duration kDupReplacement = 3s;

// Whether `device` is listed again within the wait for a duplicate's replacement.
asio::awaitable<bool> comes_back(NodeCore& core, const std::string& device) {
  const auto end = Clock::now() + kDupReplacement;
  while (!is_listed(core, device)) {
    if (Clock::now() >= end || core.ended) co_return false;
    co_await sleep_for(20ms);
  }
  co_return true;
}

// A dialled peer that was lost is dialled again for a while at its last addresses; whoever
// dialled the connection is the one who restores it, so accepted peers are left to their side.
asio::awaitable<void> redial(std::shared_ptr<NodeCore> core, Peer& peer) {
  std::vector<udp::endpoint> addrs;
  {
    std::lock_guard lock(peer.addrs_mu);
    addrs = screen::parse_addrs(peer.addrs);
  }
  const Timings& t = core->config.timings;
  const Duration wait = core->config.relays.empty() ? t.redial_wait : t.redial_wait_relayed;
  const auto since = Clock::now();
  while (Clock::now() - since < t.redial_window && !core->ended) {
    co_await sleep_for(wait);
    if (is_listed(*core, peer.device)) co_return;
    if (co_await dial(core, peer.device, addrs, false)) co_return;
  }
}

asio::awaitable<bool> locked_write(Peer& peer, wire::Msg m) {
  auto guard = co_await peer.control.lock.lock();
  auto r = co_await wire::write_msg(peer.control.send, m);
  co_return r.has_value();
}

}  // namespace

std::uint64_t wall_us() {
  const auto since = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(since.count());
}

asio::awaitable<bool> write_control(Peer& peer, wire::Msg m, Duration limit) {
  auto r = co_await within(limit, locked_write(peer, std::move(m)));
  co_return r.value_or(false);
}

asio::awaitable<void> send_ping(Peer& peer, Duration limit) {
  wire::Msg ping = wire::Ping{wall_us()};
  (void)co_await write_control(peer, std::move(ping), limit);
}

asio::awaitable<void> send_pong(Peer& peer, std::uint64_t t, Duration limit) {
  wire::Msg pong = wire::Pong{t, wall_us()};
  (void)co_await write_control(peer, std::move(pong), limit);
}

asio::awaitable<void> peer_loop(quic::RecvStream recv, std::string device, std::string name,
                                std::shared_ptr<Peer> peer, std::shared_ptr<NodeCore> core,
                                std::uint16_t id) {
  std::string reason(kLeftCut);
  for (bool reading = true; reading;) {
    auto next = co_await wire::read_msg(recv);
    if (!next || !*next) break;
    std::visit(
        [&](auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, wire::State>) {
            {
              std::lock_guard lock(peer->state_mu);
              peer->state = m.state;
            }
            core->publish(State{id, m.state});
          } else if constexpr (std::is_same_v<M, wire::Key>) {
            peer->need_key[m.track == 0 ? 0 : 1] = true;
            want_key(*core, m.track);
          } else if constexpr (std::is_same_v<M, wire::Bye>) {
            peer->closed = true;
            reason = kLeftBye;
            reading = false;
          }
        },
        **next);
    if (const auto* ping = std::get_if<wire::Ping>(&**next)) {
      co_await send_pong(*peer, ping->t, core->config.timings.ping_write);
    }
  }

  const auto info = peer->conn->close_info();
  if (info && info->kind == quic::CloseInfo::Kind::timed_out) reason = kLeftTimeout;
  // Of two connections dialled at once, the peer closes the one that loses as "dup" while the
  // one it keeps may not be listed here yet: the peer is not leaving, its other connection is
  // on its way. Should it not come after all, the peer leaves as usual.
  const bool lost_dup = info && info->kind == quic::CloseInfo::Kind::application && info->by_peer &&
                        info->code == kCloseDup;
  bool removed = false;
  {
    std::lock_guard lock(core->peers_mu);
    const auto before = core->peers.size();
    std::erase(core->peers, peer);
    removed = core->peers.size() != before;
  }
  retire(*peer);
  peer->conn->close(kCloseBye, "bye");
  if (!removed) co_return;
  if (lost_dup && co_await comes_back(*core, peer->device)) {
    node_log().debug("llamada: #{} sigue por su otra conexión", id);
    co_return;
  }
  node_log().info("llamada: sale #{}: {}", id, reason);
  core->publish(Left{id, std::move(device), std::move(name), reason});
  if (peer->outgoing && !peer->closed && !core->ended) co_await redial(std::move(core), *peer);
}

asio::awaitable<void> ping_loop(std::weak_ptr<Peer> peer, std::shared_ptr<quic::Connection> conn,
                                Timings timings) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    // Woken by the connection's end too: the connection holds the node's socket, so a loop
    // asleep with it would keep the call's port for up to a period after the node ended.
    auto woke = co_await (sleep_for(timings.ping_period) || conn->closed());
    if (woke.index() == 1 || conn->close_info()) co_return;
    auto p = peer.lock();
    if (!p) co_return;
    co_await send_ping(*p, timings.ping_write);
  }
}

asio::awaitable<void> read_datagrams(std::shared_ptr<quic::Connection> conn,
                                     std::shared_ptr<NodeCore> core, std::uint16_t id) {
  for (;;) {
    auto d = co_await conn->read_datagram();
    if (!d) co_return;
    if (auto payload = wire::audio_payload(*d)) {
      core->publish(Audio{id, base::Bytes(payload->begin(), payload->end())});
    }
  }
}

asio::awaitable<void> read_video(std::shared_ptr<quic::Connection> conn,
                                 std::shared_ptr<NodeCore> core, std::uint16_t id) {
  for (;;) {
    auto stream = co_await conn->accept_uni();
    if (!stream) co_return;
    auto v = co_await wire::read_video(*stream);
    if (!v) continue;
    core->publish(Video{v->head.track, id, v->head.header, std::move(v->picture)});
  }
}

}  // namespace call::node
