// Sample-rate conversion between the engine's 48 kHz and a sound device's own rate: linear
// interpolation, computed in 32-bit floats, carrying the unused tail (normally one sample) and
// the fractional position to the next call. One per open device and direction.
// Single-threaded.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace media_audio {

class Resampler {
 public:
  // Both rates must be above 0 (the device streams refuse a device reporting 0).
  Resampler(std::uint32_t in_rate, std::uint32_t out_rate);

  // Appends the converted samples of `in` to `out`; the same rate passes them through.
  void resample(std::span<const float> in, std::vector<float>& out);
  void resample_to_ring(std::span<const float> in, std::deque<float>& out);

  double step() const { return step_; }
  double position() const { return pos_; }
  std::size_t kept() const { return buffer_.size(); }

 private:
  template <class Out>
  void convert(std::span<const float> in, Out& out);

  std::vector<float> buffer_;
  std::vector<float> produced_;
  double step_;
  double pos_ = 0;
  bool same_rate_;
};

}  // namespace media_audio
