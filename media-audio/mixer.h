// The receive side of call audio: for every remote peer that has sent voice, its jitter buffer,
// an Opus decoder and one decoded 20 ms frame, handed out 10 ms at a time. Peers are kept in
// ascending id order, the order the engine mixes and reports them in.
// Single-threaded: owned by the audio thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "base/result.h"
#include "media-audio/encoder.h"
#include "media-audio/jitter.h"

struct OpusDecoder;

namespace media_audio {

class PeerAudio {
 public:
  static base::Result<PeerAudio> create();  // "opus: " and libopus's text on failure

  // The peer's next 10 ms; a new 20 ms frame is popped and decoded every second call. The view
  // stays valid until the next call.
  std::span<const float> pull(std::uint64_t now_us);

  JitterBuffer& jitter() { return jitter_; }
  const JitterBuffer& jitter() const { return jitter_; }
  float level() const { return level_; }              // smoothed: rises at once, falls slowly
  float block_level() const { return block_level_; }  // of the last 10 ms handed out

 private:
  struct DecoderDeleter {
    void operator()(OpusDecoder* d) const;
  };
  explicit PeerAudio(OpusDecoder* decoder);
  void refill(std::uint64_t now_us);

  JitterBuffer jitter_;
  std::unique_ptr<OpusDecoder, DecoderDeleter> decoder_;
  std::array<float, kFrameSamples> buffer_{};
  std::size_t pos_ = kFrameSamples;  // nothing left: the first pull pops
  float level_ = 0;
  float block_level_ = 0;
};

struct PeerStats {
  std::uint16_t peer = 0;
  double jitter_ms = 0;
  double loss = 0;
};

class Mixer {
 public:
  // Files one packet of `peer`, creating its PeerAudio on the first. Fails only when no
  // decoder can be made ("opus: ..."); the packet is then lost.
  base::Result<void> push(std::uint16_t peer, std::uint64_t ts_us, std::uint32_t seq,
                          std::vector<std::uint8_t> opus, std::uint64_t arrival_us);
  // The peer's next 10 ms; 480 zeros for a peer the mixer does not hold.
  std::span<const float> pull(std::uint16_t peer, std::uint64_t now_us);
  void remove(std::uint16_t peer);  // unknown ids are ignored
  // Each peer's jitter and loss since the previous call, in ascending peer order.
  std::vector<PeerStats> stats();

  const std::map<std::uint16_t, PeerAudio>& peers() const { return peers_; }
  PeerAudio* find(std::uint16_t peer);

 private:
  std::map<std::uint16_t, PeerAudio> peers_;
};

}  // namespace media_audio
