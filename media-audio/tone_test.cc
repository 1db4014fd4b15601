/*
 * Tests the fake microphone signal: the LCG step, the 250 ms burst window every 2 s, the exact
 * value mid-burst, and the block levels and peak that the burst and the noise reach.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "media-audio/level.h"
#include "media-audio/tone.h"

namespace media_audio {
namespace {

// 480 samples of the fake microphone from `t0_us` on, as the engine makes them.
std::vector<float> block(std::uint64_t t0_us, std::uint32_t& state) {
  std::vector<float> b(480);
  // Sample times are whole microseconds: n * 1000000 / 48000 truncates, so sample 1 falls at t0 +
  // 20.
  for (std::uint64_t n = 0; n < b.size(); ++n) b[n] = test_tone(t0_us + n * 1000000 / 48000, state);
  return b;
}

TEST(TestTone, FirstSampleIsNoiseFromTheLcg) {
  std::uint32_t state = 12345;
  const float s = test_tone(0, state);
  EXPECT_EQ(state, 87628868u);
  EXPECT_NEAR(s, -0.000959, 1e-6);
}

TEST(TestTone, BurstsOf250MillisecondsEveryTwoSeconds) {
  struct Case {
    std::uint64_t t_us;
    bool tone;
  };
  // 250000 and 1999999 fall just after and just before a burst; 2001000 is 1 ms into the next
  // burst, where the envelope is already 0.2.
  for (const Case& c : {Case{250000, false}, Case{1999999, false}, Case{1000000, false},
                        Case{2001000, true}, Case{125000, true}}) {
    // Equal starting states give equal noise, so outside a burst the sample must exactly match the
    // one at 300000.
    std::uint32_t a = 777, b = 777;
    const float s = test_tone(c.t_us, a);
    const float noise = test_tone(300000, b);  // the same state, outside a burst
    if (c.tone) {
      EXPECT_NE(s, noise) << c.t_us;
    } else {
      EXPECT_EQ(s, noise) << c.t_us;
      EXPECT_LT(std::fabs(s), 0.001f);
    }
  }
}

TEST(TestTone, MidBurstHasTheFullEnvelope) {
  // At 125 ms the envelope is 1: the sample is the noise plus 0.35 × the tone exactly.
  std::uint32_t a = 1, b = 1;
  const float burst = test_tone(125000, a);
  const float noise = test_tone(300000, b);
  const double s = 0.125;
  const double w = 2 * M_PI * 200 * (1 + 0.01 * std::sin(2 * M_PI * 5 * s));
  const double th = w * s;
  const double tone = 0.5 * std::sin(th) + 0.35 * std::sin(2 * th) + 0.25 * std::sin(3 * th) +
                      0.15 * std::sin(4 * th) + 0.1 * std::sin(5 * th) + 0.05 * std::sin(7 * th);
  EXPECT_FLOAT_EQ(burst, noise + float(0.35 * tone));
}

TEST(TestTone, BurstLevelAndNoiseLevel) {
  std::uint32_t state = 12345;
  EXPECT_NEAR(level(block(100000, state)), 0.74, 0.03);
  EXPECT_EQ(level(block(500000, state)), 0.0f);
}

TEST(TestTone, ToneNeverExceeds049) {
  std::uint32_t state = 12345;
  float peak = 0;
  for (std::uint64_t t = 0; t < 10'000'000; t += 21) {
    // Only burst samples advance the state; stepping every 21 µs covers the whole 10 s period of
    // the vibrato time.
    if ((t / 1000) % 2000 >= 250) continue;
    peak = std::max(peak, std::fabs(test_tone(t, state)));
  }
  EXPECT_LE(peak, 0.49f + 0.001f);  // the tone, plus at most 0.001 of noise
  EXPECT_GT(peak, 0.3f);
}

}  // namespace
}  // namespace media_audio
