// The voice encoder of a call and the audio header in front of every voice packet.
//
// A packet on the wire is a 13-byte AudioHeader (big-endian seq u32, ts u64 in microseconds of
// the frame's first sample, level u8 0..100) followed by one 20 ms Opus frame of 48 kHz mono.
// The encoder meters each push, cuts 960-sample frames, encodes them (VoIP, 32 kb/s, voice,
// DTX, in-band FEC for 10 % loss) and returns the packets worth sending: frames that encode to
// fewer than 3 bytes (DTX silence, errors) use no sequence number but still advance the time.
// Single-threaded: owned by the audio thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"

struct OpusEncoder;

namespace media_audio {

inline constexpr std::uint32_t kSampleRate = 48000;
inline constexpr std::size_t kBlockSamples = 480;   // 10 ms, the unit of processing
inline constexpr std::size_t kFrameSamples = 960;   // 20 ms, the unit of encoding
inline constexpr std::uint64_t kFrameMicros = 20000;

struct AudioHeader {
  static constexpr std::size_t kSize = 13;
  static constexpr std::uint8_t kMaxLevel = 100;

  std::uint32_t seq = 0;
  std::uint64_t ts_us = 0;
  std::uint8_t level = 0;

  // Appends the 13 header bytes to `out`.
  void write(std::vector<std::uint8_t>& out) const;

  struct Parsed;
  // Reads the header of `packet`; the rest is the Opus data, possibly empty. A level above 100
  // reads as 100. Fails with "paquete de audio demasiado corto" under 13 bytes.
  static base::Result<Parsed> parse(std::span<const std::uint8_t> packet);

  bool operator==(const AudioHeader&) const = default;
};

struct AudioHeader::Parsed {
  AudioHeader header;
  std::span<const std::uint8_t> opus;  // a view into the parsed packet
};

struct AudioPacket {
  std::vector<std::uint8_t> bytes;  // header and Opus data, as sent
  std::uint64_t ts_us = 0;
  std::uint32_t seq = 0;
  std::uint8_t level = 0;
};

class Encoder {
 public:
  // Fails with "opus: " and libopus's text when the codec cannot be made.
  static base::Result<Encoder> create(std::uint32_t first_seq);

  // Appends `samples`, captured from `capture_us` on, and returns the packets of the frames
  // completed. The capture time only sets the time base when there is none; later frame times
  // are counted from it, 20000 µs a frame.
  std::vector<AudioPacket> push(std::span<const float> samples, std::uint64_t capture_us);

  // Drops the partial frame, the time base and the level peak; the sequence and the codec's
  // state run on.
  void reset();

  std::uint32_t next_seq() const { return seq_; }

 private:
  struct CodecDeleter {
    void operator()(OpusEncoder* e) const;
  };
  Encoder(OpusEncoder* codec, std::uint32_t first_seq);

  std::unique_ptr<OpusEncoder, CodecDeleter> codec_;
  std::optional<std::uint64_t> next_ts_;
  std::vector<float> pending_;
  std::uint32_t seq_ = 0;
  float peak_ = 0.0f;
};

}  // namespace media_audio
