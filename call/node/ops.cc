/*
 * Carries out call control's requests on a running node's shared core. Media sends only offer data
 * to peers under the table lock and never wait. Control writes take a snapshot of the table and go
 * out one peer after another in detached tasks on the node's executor. tick and leave set each
 * peer's closed flag before closing it, which keeps the peer loop from redialling.
 */
#include "call/node/ops.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/log.h"
#include "call/node/tasks.h"
#include "call/node/wait.h"
#include "call/wire/media.h"

namespace call::node {

void send_audio(const CallNode& node, std::span<const std::uint8_t> packet) {
  NodeCore& core = *node.core();
  const auto datagram = wire::audio_datagram(packet);
  std::lock_guard lock(core.peers_mu);
  for (const auto& p : core.peers) (void)p->conn->send_datagram(*datagram);
}

void send_video(const CallNode& node, std::uint8_t track, const base::MediaHeader& header,
                base::Bytes payload) {
  NodeCore& core = *node.core();
  // One shared frame is offered to every queue, so all peers hold the same payload.
  auto frame = std::make_shared<const VideoFrame>(VideoFrame{header, track, std::move(payload)});
  // Every track other than 0 shares slot 1, so track 7 uses the screen queue and its key flag.
  const std::size_t i = track == 0 ? 0 : 1;
  bool dropped = false;
  {
    std::lock_guard lock(core.peers_mu);
    for (const auto& p : core.peers) {
      if (header.key) {
        p->need_key[i] = false;
      } else if (p->need_key[i]) {
        continue;
      }
      // A full queue flags the peer, so its following delta frames are skipped until a key frame
      // clears the flag.
      if (!p->video_queues[i]->try_send(frame)) {
        p->need_key[i] = true;
        ++p->dropped;
        dropped = true;
      }
    }
  }
  // Asked once per call however many peers dropped, after peers_mu is released; want_key then
  // throttles it per track slot.
  if (dropped) want_key(core, track);
}

namespace {

// A copy of the table, so tasks can walk the peers without holding peers_mu across a wait.
std::vector<std::shared_ptr<Peer>> snapshot(NodeCore& core) {
  std::lock_guard lock(core.peers_mu);
  return core.peers;
}

}  // namespace

void set_state(const CallNode& node, const wire::PeerState& state) {
  NodeCore& core = *node.core();
  {
    std::lock_guard lock(core.state_mu);
    core.state = state;
  }
  auto peers = snapshot(core);
  const Duration limit = core.config.timings.state_write;
  // The lambda captures nothing; its arguments are copied into the coroutine frame, which owns
  // them after set_state returns. A failed or late write only skips that peer.
  asio::co_spawn(core.runtime,
                 [](std::vector<std::shared_ptr<Peer>> peers, wire::PeerState state,
                    Duration limit) -> asio::awaitable<void> {
                   for (const auto& p : peers) {
                     wire::Msg m = wire::State{state};
                     (void)co_await write_control(*p, std::move(m), limit);
                   }
                 }(std::move(peers), state, limit),
                 asio::detached);
}

void request_key(const CallNode& node, std::uint16_t id, std::uint8_t track) {
  NodeCore& core = *node.core();
  std::shared_ptr<Peer> peer;
  {
    std::lock_guard lock(core.peers_mu);
    for (const auto& p : core.peers) {
      if (p->id == id) {
        peer = p;
        break;
      }
    }
  }
  if (!peer) return;
  asio::co_spawn(core.runtime,
                 [](std::shared_ptr<Peer> peer, std::uint8_t track,
                    Duration limit) -> asio::awaitable<void> {
                   wire::Msg m = wire::Key{track};
                   (void)co_await write_control(*peer, std::move(m), limit);
                 }(std::move(peer), track, core.config.timings.key_write),
                 asio::detached);
}

std::vector<PeerStats> peer_stats(const CallNode& node) {
  NodeCore& core = *node.core();
  std::vector<PeerStats> out;
  std::lock_guard lock(core.peers_mu);
  for (const auto& p : core.peers) {
    const auto stats = p->conn->stats();
    PeerStats s;
    {
      std::lock_guard state_lock(p->state_mu);
      s.state = p->state;
    }
    s.device = p->device;
    s.name = p->name;
    s.path = p->path;
    s.rtt_ms = std::chrono::duration<double, std::milli>(stats.rtt).count();
    s.lost = stats.packets_lost;
    s.sent = stats.packets_sent;
    s.kbps = p->kbps.load();
    s.id = p->id;
    out.push_back(std::move(s));
  }
  return out;
}

void tick(const CallNode& node) {
  NodeCore& core = *node.core();
  // The snapshot lets the admission check run with no lock held, as its contract asks.
  for (const auto& p : snapshot(core)) {
    auto verdict = core.admission(p->device);
    if (verdict) continue;
    const std::string reason = verdict.error().display();
    node_log().info("llamada: participante {} fuera: {}", p->id, reason);
    // Set before closing, so the peer's loop, on seeing the connection end, does not redial it.
    p->closed = true;
    p->conn->close(kCloseRefused, reason);
  }
}

asio::awaitable<void> leave(CallNode& node) {
  auto core = node.core();
  // Set first, so the ticker wakes and any redial or wait for a duplicate's replacement stops.
  core->ended = true;
  core->ending.notify();
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::lock_guard lock(core->peers_mu);
    // With the table emptied here, each peer loop finds nothing to erase and publishes no Left, so
    // each peer's Left comes only from the loop below.
    peers.swap(core->peers);
  }
  for (const auto& p : peers) {
    p->closed = true;
    wire::Msg bye = wire::Bye{};
    (void)co_await write_control(*p, std::move(bye), core->config.timings.bye_write);
  }
  co_await sleep_for(core->config.timings.bye_pause);
  for (const auto& p : peers) {
    p->conn->close(kCloseBye, "bye");
    retire(*p);
    core->publish(Left{p->id, p->device, p->name, std::string(kLeftBye)});
  }
  core->endpoint->close(kCloseBye, "bye");
  std::shared_ptr<void> registration;
  {
    std::lock_guard lock(node.relay_mu);
    // Moved out under the lock and released when the function returns, after the lock is gone.
    registration = std::move(node.relay);
  }
}

void register_relay(CallNode& node, AllowedDevices allowed) {
  NodeCore& core = *node.core();
  if (core.config.relays.empty() || core.ended) return;
  screen::InternetConfig settings;
  settings.relays = core.config.relays;
  settings.stun = core.config.stun;
  settings.force_relay = core.config.force_relay;
  auto registration = std::make_shared<screen::relay::RelayRegistration>(
      screen::relay::register_host(core.identity, core.socket, settings, std::move(allowed)));
  std::shared_ptr<void> old;
  {
    std::lock_guard lock(node.relay_mu);
    // The previous registration is released when old goes out of scope, after relay_mu is dropped.
    old = std::exchange(node.relay, std::move(registration));
  }
}

std::vector<screen::relay::RelayStatus> relay_status(CallNode& node) {
  std::lock_guard lock(node.relay_mu);
  if (!node.relay) return {};
  // relay is stored untyped; register_relay fills it with a RelayRegistration, which this cast
  // recovers.
  return screen::relay::status(*std::static_pointer_cast<screen::relay::RelayRegistration>(node.relay));
}

}  // namespace call::node
