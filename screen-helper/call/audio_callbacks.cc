/*
 * Moves samples between device buffers and the mono float queues the audio thread reads and fills.
 * Conv<T> gives each sample type its scaling to and from float and its silence value. read_input
 * and write_output walk a buffer frame by frame under the queue's lock. The make_* helpers wrap
 * them in callbacks that hold copies of the stream's shared pointers, so the queue and flags stay
 * alive as long as a callback does. input_callback and output_callback pick the instantiation from
 * the SampleFormat.
 */
#include "screen-helper/call/audio_callbacks.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace call::audio {
namespace {

// Device sample type T with its conversions to and from the engine's float samples; all float
// arithmetic in 32 bits, integers truncated toward zero, NaN written as the format's silence.
template <class T>
struct Conv;

template <class T>
T clamp_truncate(float x, float lo, float hi, T silence) {
  // NaN is tested first: std::clamp passes NaN through, and converting NaN to an integer type is
  // undefined.
  if (std::isnan(x)) return silence;
  return T(std::clamp(x, lo, hi));
}

template <>
struct Conv<std::int8_t> {
  static float in(std::int8_t s) { return float(s) / 128.0f; }
  // For example, 1.0 scales to 128 and clamps to 127, and -0.3 scales to -38.4 and truncates to
  // -38.
  static std::int8_t out(float x) { return clamp_truncate<std::int8_t>(x * 128.0f, -128, 127, 0); }
  static constexpr std::int8_t kSilence = 0;
};
template <>
struct Conv<std::uint8_t> {
  static float in(std::uint8_t s) { return (float(s) - 128.0f) / 128.0f; }
  static std::uint8_t out(float x) {
    if (std::isnan(x)) return kSilence;
    // Reuses the signed conversion and offsets it. For example, 0.5 gives 64 + 128 = 192, and -1.0
    // gives -128 + 128 = 0.
    return std::uint8_t(Conv<std::int8_t>::out(x) + 128);
  }
  static constexpr std::uint8_t kSilence = 128;
};
template <>
struct Conv<std::int16_t> {
  static float in(std::int16_t s) { return float(s) / 32768.0f; }
  static std::int16_t out(float x) {
    return clamp_truncate<std::int16_t>(x * 32768.0f, -32768, 32767, 0);
  }
  static constexpr std::int16_t kSilence = 0;
};
template <>
struct Conv<std::uint16_t> {
  static float in(std::uint16_t s) { return (float(s) - 32768.0f) / 32768.0f; }
  static std::uint16_t out(float x) {
    if (std::isnan(x)) return kSilence;
    // Flipping the top bit offsets the signed value by 32768. For example, 0.5 gives 16384, then
    // 49152, and -1.0 gives 0x8000, then 0.
    return std::uint16_t(std::uint16_t(Conv<std::int16_t>::out(x)) ^ 0x8000u);
  }
  static constexpr std::uint16_t kSilence = 32768;
};
template <>
struct Conv<std::int32_t> {
  static float in(std::int32_t s) { return float(s) * 0x1p-31f; }
  static std::int32_t out(float x) {
    if (std::isnan(x)) return 0;
    const float v = x * 0x1p31f;
    // Compared in float because 2147483647 is not representable as a float. Casting 2^31 itself
    // would be out of range, so both limits are returned directly; for example, x = 1.0 gives
    // INT32_MAX.
    if (v >= 0x1p31f) return 2147483647;
    if (v < -0x1p31f) return -2147483647 - 1;
    return std::int32_t(v);
  }
  static constexpr std::int32_t kSilence = 0;
};
template <>
struct Conv<float> {
  static float in(float s) { return s; }
  static float out(float x) { return x; }
  static constexpr float kSilence = 0.0f;
};
template <>
struct Conv<double> {
  // Narrowed to the engine's 32-bit float.
  static float in(double s) { return float(s); }
  static double out(float x) { return double(x); }
  static constexpr double kSilence = 0.0;
};

template <class T>
void read_input(SampleQueue& q, std::size_t channels, std::size_t limit,
                std::span<const std::byte> bytes) {
  // Counts whole samples; trailing bytes that do not fill a sample are ignored.
  const std::size_t n = bytes.size() / sizeof(T);
  std::lock_guard lock(q.mutex);
  for (std::size_t at = 0; at < n; at += channels) {
    const std::size_t end = std::min(n, at + channels);
    float sum = 0.0f;
    for (std::size_t i = at; i < end; ++i) {
      T s;
      std::memcpy(&s, bytes.data() + i * sizeof(T), sizeof(T));  // the buffer may be unaligned
      // Averages the frame into one mono sample. For example, a stereo frame of 0.5 and -0.5 gives
      // 0.
      sum += Conv<T>::in(s);
    }
    // A short last frame is divided by the full channel count too.
    q.samples.push_back(sum / float(channels));
  }
  // Trims the oldest samples, so the queue never holds more than limit.
  if (q.samples.size() > limit) {
    q.samples.erase(q.samples.begin(), q.samples.begin() + std::ptrdiff_t(q.samples.size() - limit));
  }
}

template <class T>
void write_output(SampleQueue& q, std::atomic<std::uint64_t>& max_frames, std::size_t channels,
                  std::span<std::byte> bytes) {
  const std::size_t n = bytes.size() / sizeof(T);
  // Counts whole frames only.
  const std::uint64_t frames = n / channels;
  // Raised before the lock, so the audio thread sees the device's appetite without waiting.
  std::uint64_t seen = max_frames.load(std::memory_order_relaxed);
  // Raises max_frames only upward. On failure, compare_exchange_weak reloads seen, and the loop
  // stops once another writer has stored a value at least as large.
  while (seen < frames && !max_frames.compare_exchange_weak(seen, frames)) {
  }
  std::lock_guard lock(q.mutex);
  for (std::size_t at = 0; at < n; at += channels) {
    // One queued sample per frame, copied to every channel of the frame. An empty queue yields the
    // format's silence rather than stale data.
    T v = Conv<T>::kSilence;
    if (!q.samples.empty()) {
      v = Conv<T>::out(q.samples.front());
      q.samples.pop_front();
    }
    const std::size_t end = std::min(n, at + channels);
    for (std::size_t i = at; i < end; ++i) std::memcpy(bytes.data() + i * sizeof(T), &v, sizeof(T));
  }
}

template <class T>
InputCallback make_input(const StreamShared& shared, std::size_t channels, std::size_t limit) {
  return [queue = shared.queue, channels, limit](std::span<const std::byte> bytes) {
    read_input<T>(*queue, channels, limit, bytes);
  };
}

template <class T>
OutputCallback make_output(const StreamShared& shared, std::size_t channels) {
  return [queue = shared.queue, max = shared.max_frames, channels](std::span<std::byte> bytes) {
    write_output<T>(*queue, *max, channels, bytes);
  };
}

}  // namespace

std::optional<InputCallback> input_callback(SampleFormat format, const StreamShared& shared,
                                            std::uint16_t channels, std::size_t limit) {
  // Channel 0 is raised to 1: with 0, the frame loops would never advance and the average would
  // divide by zero.
  const std::size_t c = std::max<std::size_t>(1, channels);
  switch (format) {
    case SampleFormat::I8: return make_input<std::int8_t>(shared, c, limit);
    case SampleFormat::U8: return make_input<std::uint8_t>(shared, c, limit);
    case SampleFormat::I16: return make_input<std::int16_t>(shared, c, limit);
    case SampleFormat::U16: return make_input<std::uint16_t>(shared, c, limit);
    case SampleFormat::I32: return make_input<std::int32_t>(shared, c, limit);
    case SampleFormat::F32: return make_input<float>(shared, c, limit);
    case SampleFormat::F64: return make_input<double>(shared, c, limit);
    // Any other format yields no callback, leaving the caller to refuse the stream.
    default: return std::nullopt;
  }
}

std::optional<OutputCallback> output_callback(SampleFormat format, const StreamShared& shared,
                                              std::uint16_t channels) {
  const std::size_t c = std::max<std::size_t>(1, channels);
  switch (format) {
    case SampleFormat::I8: return make_output<std::int8_t>(shared, c);
    case SampleFormat::U8: return make_output<std::uint8_t>(shared, c);
    case SampleFormat::I16: return make_output<std::int16_t>(shared, c);
    case SampleFormat::U16: return make_output<std::uint16_t>(shared, c);
    case SampleFormat::I32: return make_output<std::int32_t>(shared, c);
    case SampleFormat::F32: return make_output<float>(shared, c);
    case SampleFormat::F64: return make_output<double>(shared, c);
    default: return std::nullopt;
  }
}

ErrorCallback error_callback(const StreamShared& shared) {
  return [failed = shared.failed](const StreamError& e) {
    // Only errors of kind Other raise the flag; the relaxed store is enough because the audio
    // thread only polls it.
    if (e.kind == StreamError::Other) failed->store(true, std::memory_order_relaxed);
  };
}

}  // namespace call::audio
