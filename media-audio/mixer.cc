/*
 * Keeps one PeerAudio per remote peer in an id-ordered map. Mixer::push files each packet into
 * that peer's jitter buffer, creating the peer on its first packet, and Mixer::pull returns the
 * peer's next block from PeerAudio::pull. PeerAudio decodes one popped frame into buffer_, hands
 * it out in two halves, and updates the levels as each half goes out.
 */
#include "media-audio/mixer.h"

#include <opus/opus.h>

#include <algorithm>
#include <string>

#include "media-audio/level.h"

namespace media_audio {
namespace {

// Returned for peers the mixer does not hold; it is static, so the view stays valid after the
// call.
constexpr std::array<float, kBlockSamples> kSilentBlock{};

}  // namespace

void PeerAudio::DecoderDeleter::operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }

PeerAudio::PeerAudio(OpusDecoder* decoder) : decoder_(decoder) {}

base::Result<PeerAudio> PeerAudio::create() {
  int err = OPUS_OK;
  OpusDecoder* decoder = opus_decoder_create(kSampleRate, 1, &err);
  if (err != OPUS_OK || decoder == nullptr) {
    return base::fail(base::Error(std::string("opus: ") + opus_strerror(err)));
  }
  return PeerAudio(decoder);
}

void PeerAudio::refill(std::uint64_t now_us) {
  // The playout kind picks the decode: Packet decodes normally, Fec asks libopus for the in-band
  // redundant copy the packet carries, and Conceal passes no data, so the decoder fills in the
  // missing frame itself.
  Playout p = jitter_.pop(now_us);
  // Starts at the frame length, so the Silence case, which decodes nothing, passes the length
  // check below.
  int n = int(kFrameSamples);
  const int frame = int(kFrameSamples);
  switch (p.kind) {
    case Playout::Packet:
      n = opus_decode_float(decoder_.get(), p.bytes.data(), opus_int32(p.bytes.size()),
                            buffer_.data(), frame, 0);
      break;
    case Playout::Fec:
      n = opus_decode_float(decoder_.get(), p.bytes.data(), opus_int32(p.bytes.size()),
                            buffer_.data(), frame, 1);
      break;
    case Playout::Conceal:
      n = opus_decode_float(decoder_.get(), nullptr, 0, buffer_.data(), frame, 0);
      break;
    case Playout::Silence:
      buffer_.fill(0.0f);
      break;
  }
  // A failed decode, or a frame that is not 20 ms long, plays as silence.
  if (n != frame) buffer_.fill(0.0f);
  pos_ = 0;
}

std::span<const float> PeerAudio::pull(std::uint64_t now_us) {
  // pos_ reaches kFrameSamples only after every second call, so a pop happens only when the frame
  // is used up, whatever now_us is.
  if (pos_ == kFrameSamples) refill(now_us);
  const std::span<const float> out(buffer_.data() + pos_, kBlockSamples);
  pos_ += kBlockSamples;
  block_level_ = media_audio::level(out);
  // The attack is instant and the decay is a tenth per block: a level of 0.5 followed by a silent
  // block becomes 0.45.
  level_ = block_level_ > level_ ? block_level_ : 0.9f * level_ + 0.1f * block_level_;
  return out;
}

base::Result<void> Mixer::push(std::uint16_t peer, std::uint64_t ts_us, std::uint32_t seq,
                               std::vector<std::uint8_t> opus, std::uint64_t arrival_us) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) {
    auto made = PeerAudio::create();
    if (!made) return base::fail(std::move(made).error());
    it = peers_.emplace(peer, std::move(*made)).first;
  }
  it->second.jitter().push(seq, ts_us, std::move(opus), arrival_us);
  return {};
}

std::span<const float> Mixer::pull(std::uint16_t peer, std::uint64_t now_us) {
  PeerAudio* p = find(peer);
  if (!p) return kSilentBlock;
  return p->pull(now_us);
}

void Mixer::remove(std::uint16_t peer) { peers_.erase(peer); }

PeerAudio* Mixer::find(std::uint16_t peer) {
  auto it = peers_.find(peer);
  return it == peers_.end() ? nullptr : &it->second;
}

std::vector<PeerStats> Mixer::stats() {
  std::vector<PeerStats> out;
  out.reserve(peers_.size());
  for (auto& [id, p] : peers_) {
    const JitterStats s = p.jitter().take_stats();
    out.push_back(PeerStats{id, s.jitter_ms, s.loss});
  }
  return out;
}

}  // namespace media_audio
