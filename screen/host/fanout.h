// Getting every encoded frame to every admitted viewer without one slow viewer holding up the
// others or the share pump: each viewer has a queue of 3 shared frames and a sender task that
// writes one video packet per frame. A viewer that loses a frame waits for the next key frame;
// one packet taking longer than the stall limit disconnects it. Key frames are asked for at
// most once per 400 ms; once a second each viewer's bitrate moves with its losses, round trip
// and queue, and the lowest is announced when it moves by more than 8 %.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/encoding.h"
#include "base/media_header.h"
#include "screen/host/host.h"

namespace screen::host {

// From the share pump's thread, once per frame; never waits. The payload is shared, not copied.
void broadcast_frame(Host& host, const base::MediaHeader& header, base::Bytes payload);
void broadcast_frame(HostRecord& record, const base::MediaHeader& header, base::Bytes payload);

// One viewer's packets, until its queue closes, a write fails, or one takes longer than `stall`
// (then "espectador atascado: fuera" and close 3 "too_slow"). Closes the queue when it ends.
boost::asio::awaitable<void> viewer_sender(std::shared_ptr<FrameQueue> frames,
                                           std::shared_ptr<quic::Connection> connection,
                                           Duration stall);

// KeyFrameNeeded, unless one was asked for within the key spacing (a clock reading earlier
// than the last request counts as within).
void request_key_frame(HostRecord& record);

struct BitrateStep {
  std::uint32_t kbps = 0;
  std::uint32_t good_ticks = 0;
  bool operator==(const BitrateStep&) const = default;
};

// One viewer's tick: good with no drops, a round trip within twice the best plus 40 ms, and at
// most one frame queued; from the third good tick in a row ×1.15, a bad one ×0.7 and the count
// restarts; within [min, max]. `min_rtt_us` already includes `rtt_us`.
BitrateStep next_bitrate(std::uint32_t kbps, std::uint32_t good_ticks, std::uint32_t drops,
                         std::uint64_t rtt_us, std::uint64_t min_rtt_us, std::size_t queued,
                         std::uint32_t min_kbps, std::uint32_t max_kbps);

// The lowest viewer bitrate when it differs from the current one by more than 8 %.
std::optional<std::uint32_t> announce(std::uint32_t lowest, std::uint32_t current);

// The tick: every viewer's step, then the announcement as a Bitrate event.
void adapt_bitrate(HostRecord& record);

}  // namespace screen::host
