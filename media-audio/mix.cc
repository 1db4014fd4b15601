/*
 * Converts a float sample stream from one rate to another by linear interpolation; convert()
 * serves both the vector and the deque output, carrying leftover samples in buffer_ and the
 * fractional read position in pos_ from call to call.
 */
#include "media-audio/mix.h"

#include <algorithm>
#include <cmath>

namespace media_audio {

Resampler::Resampler(std::uint32_t in_rate, std::uint32_t out_rate)
    : step_(double(in_rate) / double(out_rate)), same_rate_(in_rate == out_rate) {}

template <class Out>
void Resampler::convert(std::span<const float> in, Out& out) {
  if (same_rate_) {
    out.insert(out.end(), in.begin(), in.end());
    return;
  }
  buffer_.insert(buffer_.end(), in.begin(), in.end());
  const std::size_t n = buffer_.size();
  produced_.clear();
  // Each output needs buffer_[i + 1], so the loop stops before the last sample: 441 inputs at step
  // 0.91875 give 479 outputs, leaving pos_ at 440.08125 and one sample kept.
  while (double(n) > pos_ + 1.0) {
    const auto i = std::size_t(pos_);
    const auto t = float(pos_ - double(i));
    produced_.push_back((1.0f - t) * buffer_[i] + t * buffer_[i + 1]);
    pos_ += step_;
  }
  out.insert(out.end(), produced_.begin(), produced_.end());
  const std::size_t k = std::min(n, std::size_t(pos_));
  buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(k));
  pos_ -= double(k);
}

void Resampler::resample(std::span<const float> in, std::vector<float>& out) { convert(in, out); }

void Resampler::resample_to_ring(std::span<const float> in, std::deque<float>& out) {
  convert(in, out);
}

}  // namespace media_audio
