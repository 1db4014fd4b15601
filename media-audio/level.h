// The loudness of a block of call audio, 0..1: the mean square m mapped as
// (10·log10(max(m, 1e-12)) + 60) / 60 and clamped, so −60 dBFS and below read 0 and full scale
// reads 1. The own microphone, the audio header and every peer are metered with it.
#pragma once

#include <algorithm>
#include <cmath>
#include <span>

namespace media_audio {

inline float level_of_mean_square(double mean_square) {
  const double db = 10.0 * std::log10(std::max(mean_square, 1e-12));
  return static_cast<float>(std::clamp((db + 60.0) / 60.0, 0.0, 1.0));
}

// An empty block reads 0. A block holding NaN reads NaN (std::clamp keeps it), which callers
// that keep a peak must ignore.
inline float level(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  double sum = 0.0;
  for (float s : samples) sum += double(s) * double(s);
  const double m = sum / double(samples.size());
  if (std::isnan(m)) return NAN;
  return level_of_mean_square(m);
}

}  // namespace media_audio
