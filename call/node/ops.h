// What call control does with a running node. The media calls come from its pump threads and
// never wait; set_state and request_key write in a task on the node's executor, each write to
// one peer limited in time, and return at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/media_header.h"
#include "call/node/node.h"
#include "call/wire/msg.h"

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

}  // namespace call::node
