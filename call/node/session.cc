// A greeted connection becomes a listed peer: its id, the duplicate rule, the entry, the
// announcement, and its six tasks; and the video senders that drain the entry's queues.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/log.h"
#include "call/node/tasks.h"
#include "call/node/wait.h"
#include "call/wire/media.h"

namespace call::node {

namespace {

// The device's id, given once for the node's life; none when the ids ran out.
std::optional<std::uint16_t> peer_id(NodeCore& core, const std::string& device) {
  // The lock covers the lookup, the limit check and the increment together, so two sessions for
  // the same device cannot both miss and take two ids. Entries are never erased here, so a
  // returning device gets its old id. The limit is read before fetch_add: with next_id at
  // kMaxPeerId that id is still handed out, next_id becomes kMaxPeerId + 1, and every later new
  // device gets none.
  std::lock_guard lock(core.ids_mu);
  if (auto it = core.ids.find(device); it != core.ids.end()) return it->second;
  if (core.next_id.load() > kMaxPeerId) return std::nullopt;
  const std::uint16_t id = core.next_id.fetch_add(1);
  core.ids.emplace(device, id);
  return id;
}

// The result is folded to -1, 0 or 1, so the ranks in keeps_existing can be compared with zero
// alone.
int compare(std::string_view a, std::string_view b) {
  // string_view compares bytes as unsigned char, the shorter prefix first.
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

bool keeps_existing(std::string_view own, std::string_view dev, bool existing_outgoing,
                    bool new_outgoing) {
  // A connection's rank is negative exactly when its dialler's device string is the smaller one.
  // For an outgoing connection we dialled, so the rank is compare(own, dev); for an incoming one
  // dev dialled, so it is compare(dev, own). Because the arguments swap, both ends compute the
  // same rank for the same connection.
  auto rank = [&](bool outgoing) { return outgoing ? compare(own, dev) : compare(dev, own); };
  // The listed connection stays only if the smaller device dialled it and the larger one (or an
  // equal string) dialled the new one; otherwise the new one replaces it. Example: the same
  // dialler again gives two incoming ranks that are equal, so this is false and the newcomer wins.
  return rank(existing_outgoing) < 0 && rank(new_outgoing) >= 0;
}

void retire(Peer& peer) {
  // A closed queue makes async_receive come back empty, which ends the video_sender loop that
  // holds this entry.
  for (auto& q : peer.video_queues) q->close();
}

void peer_session(std::shared_ptr<NodeCore> core, std::shared_ptr<quic::Connection> conn,
                  std::string device, std::string name, bool outgoing, std::string path,
                  quic::SendStream send, quic::RecvStream recv, std::vector<std::string> addrs,
                  wire::PeerState state, std::shared_ptr<void> relay_link) {
  // The id is taken before the duplicate check, so a losing duplicate still owns one; that costs
  // nothing because the device keeps that same id anyway.
  const auto id = peer_id(*core, device);
  if (!id) {
    // The dialler sees this close with the reason "sin números", and nothing is listed or
    // published.
    conn->close(kCloseRefused, kErrNoIds);
    return;
  }
  auto peer = std::make_shared<Peer>();
  {
    std::lock_guard lock(core->peers_mu);
    auto& peers = core->peers;
    auto it = std::find_if(peers.begin(), peers.end(),
                           [&](const auto& p) { return p->device == device; });
    if (it != peers.end()) {
      // The losing newcomer is closed under the lock before anything is published, so no Joined
      // event or log line comes from it.
      if (keeps_existing(core->device, device, (*it)->outgoing, outgoing)) {
        conn->close(kCloseDup, "dup");
        return;
      }
      // The replaced entry leaves quietly: no Left event and no "sale" line. Its queues close, so
      // its senders end and it can be freed.
      std::shared_ptr<Peer> old = std::move(*it);
      peers.erase(it);
      old->closed = true;
      old->conn->close(kCloseDup, "dup");
      retire(*old);
    }
    // There is one queue per track, index 0 for camera and 1 for screen, each sized by its own
    // kVideoQueueSize entry.
    for (std::size_t t = 0; t < 2; ++t) peer->video_queues[t] = std::make_shared<VideoQueue>(kVideoQueueSize[t]);
    peer->device = device;
    peer->name = name;
    peer->path = path;
    peer->conn = conn;
    peer->control.send = std::move(send);
    peer->addrs = std::move(addrs);
    peer->state = state;
    peer->relay_link = std::move(relay_link);
    peer->kbps = core->rate_kbps.load();
    peer->id = *id;
    peer->outgoing = outgoing;
    // The entry is appended, so table order is arrival order.
    peers.push_back(peer);
  }
  std::size_t count = 0;
  {
    std::lock_guard lock(core->peers_mu);
    // The + 1 counts the node itself: with one peer listed the line says "somos 2". The count is
    // taken under a second lock, so arrivals in between are included.
    count = core->peers.size() + 1;
  }
  const double rtt_ms = std::chrono::duration<double, std::milli>(conn->stats().rtt).count();
  node_log().info("llamada: entra #{} (aparato {}) por {}, rtt {:.1f} ms; somos {}", *id,
              short_device(device), path, rtt_ms, count);
  core->publish(Joined{*id, device, name, path});
  core->publish(State{*id, state});
  // These key requests on both tracks come after Joined and State; the tests see them as
  // KeyNeeded{0} and KeyNeeded{1}.
  want_key(*core, 0);
  want_key(*core, 1);

  const Timings& t = core->config.timings;
  auto& ex = core->runtime;
  // The six tasks are detached and nobody awaits them. The senders and peer_loop hold the entry by
  // shared_ptr, while ping_loop receives it as a weak_ptr.
  asio::co_spawn(ex, video_sender(t.camera_deadline, peer->video_queues[0], conn, peer, 0), asio::detached);
  asio::co_spawn(ex, video_sender(t.screen_deadline, peer->video_queues[1], conn, peer, 1), asio::detached);
  asio::co_spawn(ex, read_datagrams(conn, core, *id), asio::detached);
  asio::co_spawn(ex, read_video(conn, core, *id), asio::detached);
  asio::co_spawn(ex, ping_loop(peer, conn, t), asio::detached);
  // device and name are moved here, last, because the entry and the log line above have already
  // used them.
  asio::co_spawn(ex, peer_loop(std::move(recv), std::move(device), std::move(name), peer, core, *id),
                 asio::detached);
}

asio::awaitable<base::Result<void>> write_video_frame(quic::SendStream& stream,
                                                      const VideoFrame& frame) {
  // A failed write returns its error at once, without finishing the stream. An empty payload skips
  // the second write, so the stream carries only the prefix.
  const auto prefix = wire::video_prefix({frame.track, frame.header});
  if (auto r = co_await stream.write(prefix); !r) co_return r;
  if (!frame.payload.empty()) {
    if (auto r = co_await stream.write(frame.payload); !r) co_return r;
  }
  co_return co_await stream.finish();
}

asio::awaitable<void> video_sender(Duration deadline, std::shared_ptr<VideoQueue> queue,
                                   std::shared_ptr<quic::Connection> conn,
                                   std::shared_ptr<Peer> peer, std::uint8_t track) {
  for (;;) {
    // An empty result means the queue was closed, by retire or by a close elsewhere.
    auto frame = co_await queue->async_receive();
    if (!frame) break;
    auto stream = co_await conn->open_uni();
    if (!stream) break;
    // Key frames get +1 and the track number is subtracted. So a camera key frame is 1, a camera
    // delta 0, a screen key frame 0 and a screen delta -1.
    stream->set_priority(((*frame)->header.key ? 1 : 0) - track);
    // An empty result from within means the deadline passed. A present but failed result means the
    // stream or connection broke.
    auto written = co_await within(deadline, write_video_frame(*stream, **frame));
    if (!written) {
      // After a timeout the stream is reset and the track is flagged as needing a key frame. Later
      // deltas on that track are then passed over until a key frame clears the flag, and the loop
      // goes on to the next frame.
      stream->reset(0);
      peer->need_key[track] = true;
      ++peer->dropped;
      continue;
    }
    // A write error ends the sender, since the connection itself is failing.
    if (!*written) break;
  }
  // Later offers for this track are refused and counted by the producer.
  queue->close();
}

}  // namespace call::node
