// What call control does with a running node. The media calls come from its pump threads and
// never wait; set_state and request_key write in a task on the node's executor, each write to
// one peer limited in time, and return at once.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/media_header.h"
#include "call/node/node.h"
#include "call/wire/msg.h"
#include "screen/relay/registration.h"

namespace call::node {

struct PeerStats {
  wire::PeerState state;
  std::string device;
  std::string name;
  std::string path;
  double rtt_ms = 0;
  std::uint64_t lost = 0;
  std::uint64_t sent = 0;
  std::uint32_t kbps = 0;
  std::uint16_t id = 0;
};

// One datagram, 0x01 and the packet, to every listed peer; failed sends are ignored.
void send_audio(const CallNode& node, std::span<const std::uint8_t> packet);
// Offers the frame to every listed peer's queue of its track. A key frame clears a peer's
// key flag; a delta frame skips a flagged peer; a refused offer flags the peer, counts a drop
// and, once per call, asks for a key frame of the track.
void send_video(const CallNode& node, std::uint8_t track, const base::MediaHeader& header,
                base::Bytes payload);
void set_state(const CallNode& node, const wire::PeerState& state);
// Nothing for an id no listed peer has.
void request_key(const CallNode& node, std::uint16_t id, std::uint8_t track);
std::vector<PeerStats> peer_stats(const CallNode& node);

// Asks the admission check again about every listed peer (no lock held) and closes the
// connection of each refused one with code 2 and the reason; its control loop then removes it.
void tick(const CallNode& node);
// Ends the node: nothing more is admitted or redialled, every peer gets a bye (300 ms each, one
// after another), 100 ms later the connections and the endpoint close with 0 "bye" and each
// peer's Left "left" is published; the relay registration goes. Run it on the node's executor.
asio::awaitable<void> leave(CallNode& node);

// The devices the relays may announce to this node; called from relay tasks on any thread.
using AllowedDevices = std::function<std::vector<std::string>()>;
// Keeps the node reachable through its relays; a second call replaces (and stops) the first.
// Nothing without relays or once the node ended.
void register_relay(CallNode& node, AllowedDevices allowed);
// One entry per relay in configuration order; none without a registration.
std::vector<screen::relay::RelayStatus> relay_status(CallNode& node);

}  // namespace call::node
