/*
 * Tests the receive mixer and the resampler, using real Opus packets from a bare libopus encoder.
 * The checks cover when a peer's jitter buffer is popped, what unplayable frames sound like, how
 * the level rises and decays, per-peer removal and statistics, and how many samples the resampler
 * emits and keeps on each call.
 */
#include <gtest/gtest.h>

#include <opus/opus.h>

#include <cmath>
#include <cstdint>
#include <deque>
#include <numbers>
#include <string>
#include <vector>

#include "media-audio/mix.h"
#include "media-audio/mixer.h"

namespace media_audio {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kArrive = 1'700'000'000'000'000;
constexpr std::uint64_t kPlayAt = kArrive + 30000;  // when a packet arriving at kArrive first plays

// A bare libopus encoder without DTX, so that silence encodes to a packet too.
Bytes encode(const std::vector<float>& pcm) {
  int err = 0;
  OpusEncoder* e = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
  EXPECT_EQ(err, OPUS_OK);
  // The buffer is cut to the encoded length; when encoding fails, n is negative and the packet
  // comes out empty.
  Bytes out(1500);
  const int n = opus_encode_float(e, pcm.data(), int(pcm.size()), out.data(), int(out.size()));
  opus_encoder_destroy(e);
  EXPECT_GT(n, 0);
  out.resize(std::size_t(std::max(n, 0)));
  return out;
}

std::vector<float> sine440(std::size_t n, float amplitude) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) {
    s[i] = amplitude * float(std::sin(2 * std::numbers::pi * 440.0 * double(i) / 48000.0));
  }
  return s;
}

bool all_zero(std::span<const float> s) {
  for (float x : s) {
    if (x != 0.0f) return false;
  }
  return true;
}

TEST(Mixer, FirstPullPopsAndTheSecondGivesTheOtherHalf) {
  Mixer m;
  ASSERT_TRUE(m.push(3, 0, 1, encode(sine440(960, 0.5f)), kArrive));
  ASSERT_TRUE(m.push(3, 20000, 2, encode(sine440(960, 0.5f)), kArrive + 20000));
  PeerAudio* p = m.find(3);
  ASSERT_NE(p, nullptr);

  // The first pull pops seq 1, leaving seq 2 queued.
  EXPECT_FALSE(all_zero(m.pull(3, kPlayAt)));
  EXPECT_EQ(p->jitter().queued(), 1u);
  // Far later, but the second half of the frame needs no pop.
  EXPECT_FALSE(all_zero(m.pull(3, kPlayAt + 1'000'000)));
  EXPECT_EQ(p->jitter().queued(), 1u);
  // The third pull is the first that needs a new frame, so it pops seq 2.
  m.pull(3, kPlayAt + 20000);
  EXPECT_EQ(p->jitter().queued(), 0u);
}

struct Unplayable {
  std::string name;
  Bytes packet;
};
class MixerUnplayable : public ::testing::TestWithParam<Unplayable> {};

TEST_P(MixerUnplayable, PlaysAsTwentyMillisecondsOfSilence) {
  Mixer m;
  ASSERT_TRUE(m.push(1, 0, 1, GetParam().packet, kArrive));
  // The 480-sample frame decodes to 480 samples and the junk bytes fail to decode; either way n
  // differs from 960, so both halves are zeros and the level stays 0.
  EXPECT_TRUE(all_zero(m.pull(1, kPlayAt)));
  EXPECT_TRUE(all_zero(m.pull(1, kPlayAt + 10000)));
  EXPECT_EQ(m.find(1)->level(), 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Cases, MixerUnplayable,
                         ::testing::Values(Unplayable{"TenMillisecondFrame", encode(sine440(480, 0.5f))},
                                           Unplayable{"Undecodable", Bytes{0xff, 0xff, 0xff}}),
                         [](const auto& info) { return info.param.name; });

TEST(Mixer, LevelRisesAtOnceAndFallsByATenth) {
  Mixer m;
  ASSERT_TRUE(m.push(1, 0, 1, encode(sine440(960, 1.0f)), kArrive));
  for (std::uint32_t f = 1; f <= 3; ++f) {
    ASSERT_TRUE(m.push(1, f * 20000, f + 1, encode(std::vector<float>(960, 0.0f)),
                       kArrive + f * 20000));
  }
  const PeerAudio& p = *m.find(1);
  // The first block is the loud tone; because the level rises at once, it equals the block level.
  m.pull(1, kPlayAt);
  EXPECT_GT(p.level(), 0.8f);
  EXPECT_EQ(p.level(), p.block_level());
  // The codec's delay carries some of the tone into the first silent frame; the second
  // decodes to digital silence.
  for (std::uint64_t i = 1; i < 4; ++i) m.pull(1, kPlayAt + i * 10000);
  const float before = p.level();
  // This pull pops the second silent frame, so its block level is 0 and the level only decays.
  m.pull(1, kPlayAt + 40000);
  ASSERT_EQ(p.block_level(), 0.0f);
  EXPECT_FLOAT_EQ(p.level(), 0.9f * before);
  m.pull(1, kPlayAt + 50000);
  EXPECT_FLOAT_EQ(p.level(), 0.81f * before);
}

TEST(Mixer, RemoveAndStatsPerPeer) {
  Mixer m;
  ASSERT_TRUE(m.push(9, 0, 10, encode(sine440(960, 0.1f)), kArrive));
  ASSERT_TRUE(m.push(2, 0, 10, encode(sine440(960, 0.1f)), kArrive));
  // Seq 11 never arrives for peer 2, so one of the three expected sequence numbers is lost, giving
  // 1/3.
  ASSERT_TRUE(m.push(2, 40000, 12, encode(sine440(960, 0.1f)), kArrive + 40000));
  m.remove(5);
  ASSERT_EQ(m.peers().size(), 2u);
  EXPECT_TRUE(all_zero(m.pull(5, kPlayAt)));  // no such peer

  const auto stats = m.stats();
  ASSERT_EQ(stats.size(), 2u);
  // Peer 2 comes first although it was pushed second, because stats follow the map's ascending
  // ids.
  EXPECT_EQ(stats[0].peer, 2);
  EXPECT_NEAR(stats[0].loss, 1.0 / 3.0, 1e-9);
  EXPECT_EQ(stats[1].peer, 9);
  EXPECT_EQ(stats[1].loss, 0.0);
  m.remove(9);
  EXPECT_EQ(m.peers().size(), 1u);
}

// Marks a case whose kept count and position are left unchecked.
constexpr std::size_t kAny = ~std::size_t{0};

struct ResampleCase {
  std::string name;
  std::uint32_t in_rate, out_rate;
  std::vector<std::size_t> pushes;   // input lengths, one call each
  std::vector<std::size_t> outputs;  // output lengths of those calls
  std::size_t kept;
  double position;
};
class ResamplerCases : public ::testing::TestWithParam<ResampleCase> {};

TEST_P(ResamplerCases, ProducesAndKeeps) {
  const ResampleCase& c = GetParam();
  Resampler r(c.in_rate, c.out_rate);
  for (std::size_t i = 0; i < c.pushes.size(); ++i) {
    std::vector<float> out;
    r.resample(std::vector<float>(c.pushes[i], 0.25f), out);
    EXPECT_EQ(out.size(), c.outputs[i]) << "call " << i;
  }
  if (c.kept == kAny) return;
  EXPECT_EQ(r.kept(), c.kept);
  EXPECT_NEAR(r.position(), c.position, 1e-9);
}

// In Up44100 the step is 0.91875. The second call holds 442 samples starting at 0.08125 and
// produces 480 (the last at 440.1625); it ends at 441.08125 and drops 441, keeping one sample at
// 0.08125 again. In Down44100 the step is about 1.0884, and 441 positions lie below 479.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResamplerCases,
    ::testing::Values(ResampleCase{"Up44100", 44100, 48000, {441, 441}, {479, 480}, 1, 0.08125},
                      ResampleCase{"Up44100Once", 44100, 48000, {441}, {479}, 1, 0.08125},
                      // 441 steps end on 480 within rounding: what is kept then is not pinned.
                      ResampleCase{"Down44100", 48000, 44100, {480}, {441}, kAny, 0},
                      ResampleCase{"SameRate", 48000, 48000, {480, 7}, {480, 7}, 0, 0}),
    [](const auto& info) { return info.param.name; });

TEST(Resampler, InterpolatesLinearlyIntoARing) {
  Resampler r(24000, 48000);  // step 1/2
  // The 9 already in the ring stays in front, because converted samples are appended.
  std::deque<float> ring{9.0f};
  r.resample_to_ring(std::vector<float>{0.0f, 3.0f, 6.0f}, ring);
  // Positions 0, 0.5, 1, 1.5; position 2 waits for the sample after 6.
  EXPECT_EQ(ring, (std::deque<float>{9.0f, 0.0f, 1.5f, 3.0f, 4.5f}));
  // Position 2 drops the first two samples, keeping only the 6 with pos_ back at 0.
  EXPECT_EQ(r.kept(), 1u);
  EXPECT_NEAR(r.position(), 0.0, 1e-12);
}

}  // namespace
}  // namespace media_audio
