/*
 * Turns 48 kHz mono float capture into headed Opus voice packets, and reads those headers back.
 * Encoder::create makes and tunes the libopus encoder. push then meters the samples into a running
 * peak, buffers them in pending_, cuts and encodes 960-sample frames, and prefixes each kept frame
 * with a big-endian AudioHeader. next_ts_, seq_ and peak_ carry across pushes; reset clears the
 * buffered samples, the time base and the peak, but not the sequence or the codec.
 */
#include "media-audio/encoder.h"

#include <opus/opus.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "media-audio/level.h"

namespace media_audio {
namespace {

// Output buffer for one encoded frame; opus_encode_float gets its size as the limit.
constexpr std::size_t kMaxOpusBytes = 1500;
constexpr std::size_t kMinSentBytes = 3;  // shorter frames are DTX silence or errors

// Writes the low `bytes` bytes of v, most significant first; seq 7 with 4 bytes gives 00 00 00 07.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(std::uint8_t(v >> (8 * i)));
}

// Folds bytes most significant first; spans longer than 8 bytes would shift the first ones out.
std::uint64_t get_be(std::span<const std::uint8_t> in) {
  std::uint64_t v = 0;
  for (std::uint8_t b : in) v = (v << 8) | b;
  return v;
}

}  // namespace

void AudioHeader::write(std::vector<std::uint8_t>& out) const {
  put_be(out, seq, 4);
  put_be(out, ts_us, 8);
  out.push_back(level);
}

base::Result<AudioHeader::Parsed> AudioHeader::parse(std::span<const std::uint8_t> packet) {
  if (packet.size() < kSize) return base::fail(base::Error("paquete de audio demasiado corto"));
  Parsed p;
  p.header.seq = std::uint32_t(get_be(packet.subspan(0, 4)));
  p.header.ts_us = get_be(packet.subspan(4, 8));
  // Byte 12 is the level; a sender's value above 100 is capped here, while write stores whatever
  // it is given.
  p.header.level = std::min(packet[12], kMaxLevel);
  // The payload is a view into `packet`, usable only while the caller keeps that buffer alive.
  p.opus = packet.subspan(kSize);
  return p;
}

void Encoder::CodecDeleter::operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }

Encoder::Encoder(OpusEncoder* codec, std::uint32_t first_seq) : codec_(codec), seq_(first_seq) {
  // Room for a full frame plus a partial one, so typical pushes append without reallocating.
  pending_.reserve(2 * kFrameSamples);
}

base::Result<Encoder> Encoder::create(std::uint32_t first_seq) {
  int err = OPUS_OK;
  OpusEncoder* codec = opus_encoder_create(kSampleRate, 1, OPUS_APPLICATION_VOIP, &err);
  if (err != OPUS_OK || codec == nullptr) {
    return base::fail(base::Error(std::string("opus: ") + opus_strerror(err)));
  }
  // Wrapping the codec before the ctl calls lets the unique_ptr destroy it when any setting fails
  // and the function returns early.
  Encoder encoder(codec, first_seq);
  for (int r : {opus_encoder_ctl(codec, OPUS_SET_BITRATE(32000)),
                opus_encoder_ctl(codec, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE)),
                opus_encoder_ctl(codec, OPUS_SET_DTX(1)),
                opus_encoder_ctl(codec, OPUS_SET_INBAND_FEC(1)),
                opus_encoder_ctl(codec, OPUS_SET_PACKET_LOSS_PERC(10))}) {
    if (r != OPUS_OK) return base::fail(base::Error(std::string("opus: ") + opus_strerror(r)));
  }
  return encoder;
}

std::vector<AudioPacket> Encoder::push(std::span<const float> samples, std::uint64_t capture_us) {
  if (!next_ts_) next_ts_ = capture_us;

  // Metering covers the whole push before frames are cut, so a frame completed by this push
  // carries the loudest 10 ms of everything pushed since the previous frame.
  for (std::size_t at = 0; at < samples.size(); at += kBlockSamples) {
    // The last block of a push may be shorter than 480 samples; it is metered on its own.
    const float chunk = level(samples.subspan(at, std::min(kBlockSamples, samples.size() - at)));
    if (chunk > peak_) peak_ = chunk;  // NaN compares false and leaves the peak
  }
  pending_.insert(pending_.end(), samples.begin(), samples.end());

  std::vector<AudioPacket> packets;
  std::size_t used = 0;
  while (pending_.size() - used >= kFrameSamples) {
    std::array<unsigned char, kMaxOpusBytes> out{};
    const opus_int32 n = opus_encode_float(codec_.get(), pending_.data() + used,
                                           int(kFrameSamples), out.data(), int(out.size()));
    used += kFrameSamples;
    // Each frame's time is the base plus 20000 µs per frame cut, whether or not the frame is sent.
    const std::uint64_t ts = *next_ts_;
    *next_ts_ += kFrameMicros;
    const float frame_level = peak_;
    peak_ = 0.0f;
    // Negative error codes and DTX output under 3 bytes are dropped after time and peak have
    // advanced, so they spend no sequence number.
    if (n < opus_int32(kMinSentBytes)) continue;

    AudioPacket p;
    p.ts_us = ts;
    p.seq = seq_++;
    // Example: a peak of 0.5 gives round(50) = 50; the min keeps the byte at or below 100.
    p.level = std::uint8_t(std::min(std::round(100.0f * frame_level), 100.0f));
    p.bytes.reserve(AudioHeader::kSize + std::size_t(n));
    AudioHeader{p.seq, p.ts_us, p.level}.write(p.bytes);
    p.bytes.insert(p.bytes.end(), out.begin(), out.begin() + n);
    packets.push_back(std::move(p));
  }
  // Consumed samples are removed once, after the loop; a remainder under 960 waits for the next
  // push.
  pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(used));
  return packets;
}

void Encoder::reset() {
  pending_.clear();
  next_ts_.reset();
  peak_ = 0.0f;
}

}  // namespace media_audio
