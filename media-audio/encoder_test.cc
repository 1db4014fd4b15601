/*
 * Tests the voice encoder and its header: packet times and sequence numbers across pushes, DTX and
 * reset, the level carried by each frame, the big-endian header layout and its parse, and that
 * libopus decodes each payload. Levels are set with sines of chosen RMS: RMS 0.001 is −60 dBFS and
 * reads 0, and RMS 0.0316227766 is −30 dBFS and reads 50.
 */
#include <gtest/gtest.h>

#include <opus/opus.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "media-audio/encoder.h"

namespace media_audio {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A sine whose RMS is `rms` (amplitude rms·√2), 1 kHz at 48 kHz.
std::vector<float> sine(std::size_t n, double rms, std::size_t phase = 0) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) {
    // `phase` shifts the start so that consecutive pushes continue one sine without a jump.
    s[i] = float(rms * std::numbers::sqrt2 *
                 std::sin(2 * std::numbers::pi * 1000.0 * double(i + phase) / 48000.0));
  }
  return s;
}

Encoder make(std::uint32_t seq = 1) {
  auto e = Encoder::create(seq);
  if (!e) ADD_FAILURE() << e.error().display();
  return std::move(*e);
}

TEST(AudioEncoder, EmptyPushOnlySetsTheTimeBase) {
  Encoder e = make();
  EXPECT_TRUE(e.push({}, 1'000'000).empty());
  // The time base stays with the first push; the later capture time is ignored.
  auto packets = e.push(sine(960, 0.1), 5'000'000);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].ts_us, 1'000'000u);
}

TEST(AudioEncoder, TwoHalvesMakeOnePacketWithTheLouderLevel) {
  Encoder e = make(10);
  EXPECT_TRUE(e.push(sine(480, 0.001), 0).empty());  // −60 dBFS: level 0
  // The first half metered 0 and this half 0.5, so the frame's peak gives 50; the frame is cut
  // only once 960 samples are pending.
  auto packets = e.push(sine(480, 0.0316227766, 480), 10000);  // −30 dBFS: 50
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].level, 50);
  EXPECT_EQ(packets[0].seq, 10u);
  EXPECT_EQ(e.next_seq(), 11u);
}

TEST(AudioEncoder, MeteringRunsOverTheWholePushBeforeFramesAreCut) {
  Encoder e = make();
  // Two frames in one push: the peak 0.5 of the whole push goes to the first frame, and the reset
  // after it leaves 0 for the second.
  auto packets = e.push(sine(1920, 0.0316227766), 0);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].level, 50);
  EXPECT_EQ(packets[1].level, 0);
  EXPECT_EQ(packets[1].ts_us, 20000u);
}

TEST(AudioEncoder, FullScaleSquareIsLevel100) {
  Encoder e = make();
  std::vector<float> square(960);
  // Alternating ±1 every 24 samples has mean square 1, which is 0 dBFS, so level 1 and byte 100.
  for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 24) % 2 ? 1.0f : -1.0f;
  auto packets = e.push(square, 0);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].level, 100);
}

TEST(AudioEncoder, SilenceSendsNothingWhileTheTimeRunsOn) {
  const std::uint64_t t0 = 123;
  Encoder e = make(5);
  std::vector<std::uint64_t> times;
  std::size_t silent_frames_sent = 0;
  // Speech, a second of digital silence, speech again. DTX keeps sending for 200 ms after
  // speech ends, then only a comfort-noise update about every 400 ms.
  for (int frame = 0; frame < 80; ++frame) {
    const bool silent = frame >= 10 && frame < 60;
    const auto block = silent ? std::vector<float>(960, 0.0f) : sine(960, 0.1, 960 * frame);
    // Capture times after the first push are ignored, so this value has no effect on the
    // timestamps.
    for (auto& p : e.push(block, frame == 0 ? t0 : 999'999'999)) {
      EXPECT_EQ((p.ts_us - t0) % 20000, 0u);
      times.push_back(p.ts_us);
      // Frames 10 to 19 fall in DTX's 200 ms tail and may be sent; from frame 20 on, at most two
      // comfort-noise updates are allowed.
      if (silent && frame >= 20) ++silent_frames_sent;
      if (silent) {
        EXPECT_EQ(p.level, 0);
      }
    }
  }
  EXPECT_LE(silent_frames_sent, 2u);
  ASSERT_FALSE(times.empty());
  EXPECT_EQ(times.front(), t0);
  // Frame 79 sits at t0 + 79 × 20000 even though silent frames were dropped along the way.
  EXPECT_EQ(times.back(), t0 + 79u * 20000u);
  // Only sent packets consume sequence numbers.
  EXPECT_EQ(e.next_seq(), 5u + times.size());
}

TEST(AudioEncoder, SequenceWrapsAndRunsOnAcrossReset) {
  Encoder e = make(4294967295u);
  auto a = e.push(sine(960, 0.1), 1000);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].seq, 4294967295u);
  // RMS 0.5 would meter about 0.9; the level 50 below shows that the reset discarded this peak.
  e.push(sine(480, 0.5), 1000);  // a loud half frame, dropped by the reset with its peak
  e.reset();
  auto b = e.push(sine(960, 0.0316227766), 9'000'000);
  ASSERT_EQ(b.size(), 1u);
  // The sequence wrapped from 4294967295 to 0 and ran on through the reset.
  EXPECT_EQ(b[0].seq, 0u);
  EXPECT_EQ(b[0].ts_us, 9'000'000u);
  EXPECT_EQ(b[0].level, 50);
}

TEST(AudioHeader, WritesBigEndian) {
  Bytes out;
  AudioHeader{7, 20000, 50}.write(out);
  // 20000 is 0x4e20 and 50 is 0x32.
  EXPECT_EQ(out, (Bytes{0x00, 0x00, 0x00, 0x07, 0, 0, 0, 0, 0, 0, 0x4e, 0x20, 0x32}));
}

TEST(AudioHeader, ParseCapsTheLevelAndTakesAnEmptyRemainder) {
  Bytes packet;
  // write stores 250 unchecked; parse caps it at 100.
  AudioHeader{0xfffffffe, 0x0102030405060708, 250}.write(packet);
  auto parsed = AudioHeader::parse(packet);
  ASSERT_TRUE(parsed) << parsed.error().display();
  EXPECT_EQ(parsed->header, (AudioHeader{0xfffffffe, 0x0102030405060708, 100}));
  EXPECT_TRUE(parsed->opus.empty());

  packet.push_back(0xaa);
  parsed = AudioHeader::parse(packet);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->opus.size(), 1u);
  EXPECT_EQ(parsed->opus[0], 0xaa);

  auto short_packet = AudioHeader::parse(std::span(packet).first(12));
  ASSERT_FALSE(short_packet);
  EXPECT_EQ(short_packet.error().message(), "paquete de audio demasiado corto");
}

TEST(AudioEncoder, PacketsDecodeWithLibopusTo960Samples) {
  Encoder e = make();
  int err = 0;
  OpusDecoder* d = opus_decoder_create(48000, 1, &err);
  ASSERT_EQ(err, OPUS_OK);
  std::vector<float> out(960);
  int decoded = 0;
  for (int i = 0; i < 5; ++i) {
    // Every push passes capture time 0; only the first sets the base.
    for (auto& p : e.push(sine(960, 0.1, 960 * i), 0)) {
      auto parsed = AudioHeader::parse(p.bytes);
      ASSERT_TRUE(parsed);
      EXPECT_EQ(parsed->header.seq, p.seq);
      // Kept frames are at least 3 bytes, since shorter ones are never sent.
      EXPECT_GE(parsed->opus.size(), 3u);
      EXPECT_EQ(opus_decode_float(d, parsed->opus.data(), opus_int32(parsed->opus.size()),
                                  out.data(), 960, 0),
                960);
      ++decoded;
    }
  }
  opus_decoder_destroy(d);
  EXPECT_EQ(decoded, 5);
}

}  // namespace
}  // namespace media_audio
