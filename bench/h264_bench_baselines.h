// Baselines of h264_bench that live in units of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace h264_bench {

// What a side of a figure made: an encoder's slices (units) and bytes, a decoder's pictures.
struct Made {
  std::size_t units = 0;
  std::size_t bytes = 0;
  Made& operator+=(const Made& o) {
    units += o.units;
    bytes += o.bytes;
    return *this;
  }
};

// The slices (NAL units of types 1 and 5) of an Annex B byte string.
inline std::size_t slices_in(const std::uint8_t* p, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i + 3 < n; ++i) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
      const int type = p[i + 3] & 31;
      count += type == 1 || type == 5;
      i += 2;
    }
  }
  return count;
}

// A bare OpenH264 encoder, set up as the helper's, encoding packed I420 pictures of w × h.
class BareOpenH264 {
 public:
  // Null when the library does not load or its encoder does not open. `old_layout`: the library
  // writes the output record of 2.4 and older.
  static std::unique_ptr<BareOpenH264> open(const char* library, int w, int h, int threads, bool old_layout);
  ~BareOpenH264();
  BareOpenH264(const BareOpenH264&) = delete;
  BareOpenH264& operator=(const BareOpenH264&) = delete;

  // Encodes one picture; what its access unit holds.
  Made encode(const std::uint8_t* i420);

 private:
  struct State;
  explicit BareOpenH264(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace h264_bench
