/*
 * Files each packet under its 20 ms frame number and plays one frame per pop. push keeps a
 * 150-entry window of transit times; its minimum (base_) and 95th percentile drive the playout
 * delay target_. pop maps the wall clock through base_ and target_ onto a fractional frame
 * position, picks the frame next_ to play, and chooses between that packet, FEC from the following
 * packet, concealment or silence. take_stats reports loss from the sequence counts gathered since
 * its previous call.
 */
#include "media-audio/jitter.h"

#include <algorithm>
#include <cmath>

namespace media_audio {
namespace {

constexpr std::uint64_t kFrame = 20000;
constexpr std::size_t kWindow = 150;
constexpr std::size_t kMaxPackets = 100;
constexpr std::uint32_t kMaxConceal = 10;
constexpr std::uint64_t kRestartFrames = 25;
constexpr std::uint64_t kJumpFrames = 100;
constexpr std::uint32_t kMaxLossSpan = 999998;

// The nearest 20 ms slot, halves rounded up.
std::uint64_t frame_of(std::uint64_t ts_us) { return (ts_us + kFrame / 2) / kFrame; }

}  // namespace

// Forgets the playout position, the queue and the transit window so that the next pop starts
// afresh; target_, stats and sequences survive.
void JitterBuffer::reset_playout() {
  packets_.clear();
  next_.reset();
  window_.clear();
  misses_ = 0;
}

void JitterBuffer::push(std::uint32_t seq, std::uint64_t ts_us, std::vector<std::uint8_t> bytes,
                        std::uint64_t arrival_us) {
  const std::uint64_t f = frame_of(ts_us);
  // Serial comparison: the difference is taken modulo 2^32 and read as signed, so 0 after
  // 4294967294 counts as newer (difference 2).
  const bool newer = !last_seq_ || std::int32_t(seq - *last_seq_) > 0;

  // The sender restarted its timeline (time back with a newer sequence), or jumped more than
  // 2 s ahead: play from the new position instead of waiting or dropping everything as late.
  if (next_ && ((f + kRestartFrames < *next_ && newer) || f > *next_ + kJumpFrames)) {
    reset_playout();
  }

  // An interval starts right after the last sequence seen before it, so a gap that straddles
  // take_stats still counts as loss.
  if (!first_seq_) first_seq_ = last_seq_ ? *last_seq_ + 1 : seq;
  ++received_;
  if (newer) last_seq_ = seq;

  // Transit includes the offset between the two clocks, which cancels in differences from the
  // minimum.
  window_.push_back(std::int64_t(arrival_us - ts_us));
  if (window_.size() > kWindow) window_.pop_front();
  base_ = *std::min_element(window_.begin(), window_.end());
  // Differences from the minimum are taken unsigned: transit times of hostile senders can lie
  // further apart than a signed 64-bit value reaches.
  sorted_.clear();
  for (std::int64_t t : window_) sorted_.push_back(std::uint64_t(t) - std::uint64_t(base_));
  std::sort(sorted_.begin(), sorted_.end());
  const std::size_t n = sorted_.size();
  // Index n·95/100, capped at n − 1: with 150 entries it is index 142; with one entry it is that
  // entry, giving 0.
  p95_ = double(sorted_[std::min(n - 1, n * 95 / 100)]);

  // Example: a p95 of 100 ms gives 120 ms; a p95 of 0 gives 20 ms, raised to the 40 ms floor.
  const double candidate = std::min(std::max(p95_ + 20000.0, kMinTarget), kMaxTarget);
  if (target_ < candidate) {
    target_ = candidate;
  } else {
    // Falling moves 1 % of the gap per packet, so a drop from 120 to 40 ms takes hundreds of
    // packets.
    target_ -= 0.01 * (target_ - candidate);
  }

  // Late packets stop here, after being counted and measured.
  if (next_ && f < *next_) return;
  // A second packet for the same frame replaces the first.
  packets_[f] = std::move(bytes);
  while (packets_.size() > kMaxPackets) packets_.erase(packets_.begin());
}

Playout JitterBuffer::miss() {
  ++misses_;
  // misses_ counts consecutive misses: the first 10 conceal, and later ones are silence until a
  // packet or FEC plays.
  return Playout{misses_ <= kMaxConceal ? Playout::Conceal : Playout::Silence, {}};
}

Playout JitterBuffer::pop(std::uint64_t now_us) {
  const auto since_base = std::int64_t(now_us - std::uint64_t(base_));
  // Example: base_ is arrival − ts of the first packet and the target is 40 ms; 30 ms after that
  // arrival, pos is frame − 0.5.
  const double pos = double(since_base) / double(kFrame) - target_ / double(kFrame);

  if (!next_) {
    if (packets_.empty()) return Playout{};
    const std::uint64_t k = packets_.begin()->first;
    // Playout starts only once the first queued frame is within half a frame of pos.
    if (double(k) > pos + 0.5) return Playout{};
    const std::uint64_t floor_pos = pos < 0 ? 0 : std::uint64_t(std::floor(pos));
    next_ = std::max(k, floor_pos);
  }

  const double d = double(*next_) - pos;
  if (d > 0.75) return miss();  // ahead: stretch the playout, nothing consumed
  // More than 1.5 frames behind, a missing due frame is skipped; a queued one is dropped only
  // beyond 3 frames behind, so catching up moves one frame per pop.
  if (d < -1.5) {
    auto due = packets_.find(*next_);
    if (due == packets_.end()) {
      ++*next_;
    } else if (d < -3) {
      packets_.erase(due);
      ++*next_;
    }
  }

  Playout out;
  if (auto due = packets_.find(*next_); due != packets_.end()) {
    out = Playout{Playout::Packet, std::move(due->second)};
    packets_.erase(due);
    misses_ = 0;
  } else if (auto after = packets_.find(*next_ + 1); after != packets_.end()) {
    // The next frame's packet is copied, not removed, so it still plays as a Packet on the
    // following pop.
    out = Playout{Playout::Fec, after->second};
    misses_ = 0;
  } else {
    out = miss();
  }
  ++*next_;
  // Discards everything below the new next_, including frames filed before playout passed them.
  packets_.erase(packets_.begin(), packets_.lower_bound(*next_));
  return out;
}

JitterStats JitterBuffer::take_stats() {
  JitterStats s;
  if (first_seq_ && last_seq_) {
    const std::uint32_t span = *last_seq_ - *first_seq_;
    if (span <= kMaxLossSpan) {
      const double expected = double(span) + 1.0;
      // Duplicates can make received exceed expected, and the max keeps loss at 0. Example:
      // expecting 3..5 with only 5 received gives 1 − 1/3.
      s.loss = std::max(0.0, 1.0 - double(received_) / expected);
    }
  }
  s.jitter_ms = p95_ / 1000.0;
  received_ = 0;
  first_seq_.reset();
  return s;
}

}  // namespace media_audio
