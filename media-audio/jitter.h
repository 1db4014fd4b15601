// One remote peer's jitter buffer: packets filed under their 20 ms frame number, an adaptive
// playout delay from the 95th percentile of the transit times of the last 150 packets, and one
// playout decision per 20 ms (the frame's packet, an FEC rebuild from the next packet, decoder
// concealment for up to 10 frames, or silence). Also counts packets for the loss figure.
// Times in microseconds: arrival and playout from the local wall clock, packet times from the
// sender's header; only differences matter. Single-threaded: owned by the audio thread.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

namespace media_audio {

struct Playout {
  enum Kind { Packet, Fec, Conceal, Silence };
  Kind kind = Silence;
  std::vector<std::uint8_t> bytes;  // Packet: the frame's own; Fec: a copy of the next frame's
};

struct JitterStats {
  double jitter_ms = 0;
  double loss = 0;  // 0..1
};

class JitterBuffer {
 public:
  static constexpr double kMinTarget = 40000;
  static constexpr double kMaxTarget = 200000;

  // Files a packet; never fails. Late packets (their frame already played) are counted and
  // measured, then dropped.
  void push(std::uint32_t seq, std::uint64_t ts_us, std::vector<std::uint8_t> bytes,
            std::uint64_t arrival_us);
  // What the decoder plays for the next 20 ms, at wall time `now_us`.
  Playout pop(std::uint64_t now_us);
  // Jitter and loss of the interval since the previous call, which starts a new one.
  JitterStats take_stats();

  double target() const { return target_; }
  double p95() const { return p95_; }
  std::int64_t base() const { return base_; }
  std::optional<std::uint64_t> next() const { return next_; }
  std::size_t queued() const { return packets_.size(); }

 private:
  void reset_playout();
  Playout miss();

  std::optional<std::uint64_t> next_;
  std::deque<std::int64_t> window_;
  std::optional<std::uint32_t> last_seq_;
  std::optional<std::uint32_t> first_seq_;
  std::map<std::uint64_t, std::vector<std::uint8_t>> packets_;
  std::int64_t base_ = 0;
  double p95_ = 0;
  double target_ = kMinTarget;
  std::uint32_t misses_ = 0;
  std::uint32_t received_ = 0;
  std::vector<std::uint64_t> sorted_;  // scratch of the percentile, kept to avoid reallocating
};

}  // namespace media_audio
