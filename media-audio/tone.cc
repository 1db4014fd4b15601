/*
 * Makes one sample of the fake microphone: LCG noise always, plus, during the first 250 ms of each
 * 2 s cycle, a harmonic tone with slight vibrato that fades in and out over 5 ms.
 */
#include "media-audio/tone.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace media_audio {

float test_tone(std::uint64_t t_us, std::uint32_t& noise_state) {
  noise_state = noise_state * 1664525u + 1013904223u;
  // The top 23 bits are scaled into [0, 1), centred and shrunk, giving noise in [-0.001, 0.001).
  const float noise = (float(noise_state >> 9) * 0x1p-23f - 0.5f) * 0.002f;

  const std::uint64_t m = (t_us / 1000) % 2000;
  if (m >= 250) return noise;

  constexpr double kTwoPi = 2.0 * std::numbers::pi;
  const double s = double(t_us % 10'000'000) / 1'000'000.0;
  const double w = kTwoPi * 200.0 * (1.0 + 0.01 * std::sin(kTwoPi * 5.0 * s));
  const double th = w * s;
  const double tone = 0.5 * std::sin(th) + 0.35 * std::sin(2 * th) + 0.25 * std::sin(3 * th) +
                      0.15 * std::sin(4 * th) + 0.1 * std::sin(5 * th) + 0.05 * std::sin(7 * th);
  const double md = double(m);
  const double envelope = std::min(md / 5.0, 1.0) * std::min((250.0 - md) / 5.0, 1.0);
  return noise + float(0.35 * tone) * float(envelope);
}

}  // namespace media_audio
