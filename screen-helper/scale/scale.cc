#include "screen-helper/scale/scale.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

namespace scale {
namespace {

constexpr const char* kIncomplete = "imagen incompleta";

std::uint32_t scaled_side(std::uint32_t side, double s) {
  double v = static_cast<double>(side) * s;
  if (!(v > 0)) v = 0;  // NaN (a zero side times an infinite ratio) counts as 0
  v = std::min(v, 4294967295.0);
  const auto r = static_cast<std::uint32_t>(v);  // truncates toward zero
  return r < 3 ? 2 : r;
}

[[gnu::target_clones("avx2", "default")]] void half(const Picture& p, std::uint32_t w, std::uint32_t h, std::uint8_t* out) {
  const std::size_t row_out = std::size_t{w} * 4;
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* r0 = p.bytes.data() + std::size_t{2 * y} * p.stride;
    const std::uint8_t* r1 = r0 + p.stride;
    std::uint8_t* o = out + y * row_out;
    for (std::size_t x = 0; x < w; ++x) {
      for (std::size_t c = 0; c < 4; ++c) {
        const unsigned sum = r0[8 * x + c] + r0[8 * x + 4 + c] + r1[8 * x + c] + r1[8 * x + 4 + c];
        o[4 * x + c] = static_cast<std::uint8_t>((sum + 2) >> 2);
      }
    }
  }
}

using U8x4 = std::uint8_t __attribute__((vector_size(4)));
using U16x4 = std::uint16_t __attribute__((vector_size(8)));
using U32x4 = std::uint32_t __attribute__((vector_size(16)));

// Where output column x samples: source pixels x0 and x1 (as byte offsets) and the weight of x1.
struct ColumnTap {
  std::uint32_t at0, at1;
  std::uint32_t fx;
};

// The bilinear sum P00·(256−fx)(256−fy) + P10·fx(256−fy) + P01·(256−fx)fy + P11·fx·fy is
// computed in two passes that give the same integers: rows y0 and y1 are first blended into
// v = P0·(256−fy) + P1·fy (at most 65280, a 16-bit value) over the whole row, a loop the
// compiler vectorises, and output pixels then blend v at x0 and x1 by fx. The column taps are
// the same for every row, so they are computed once. Compiled twice, the wider vectors (and
// their 32-bit multiplies) chosen at run time where the processor has them.
[[gnu::target_clones("avx2", "default")]] void bilinear(const Picture& p, std::uint32_t w, std::uint32_t h, std::uint8_t* out) {
  const std::uint64_t step_x = (std::uint64_t{p.width} * 65536) / w;
  const std::uint64_t step_y = (std::uint64_t{p.height} * 65536) / h;
  const std::uint64_t last_x = p.width - 1, last_y = p.height - 1;

  // Scratch space of the share loop's thread, grown once to the largest picture it met.
  thread_local std::vector<ColumnTap> taps;
  thread_local std::vector<std::uint16_t> blend;
  taps.resize(w);
  blend.resize(std::size_t{p.width} * 4);
  for (std::uint32_t x = 0; x < w; ++x) {
    const std::uint64_t sx = x * step_x;
    const std::uint64_t x0 = std::min(sx >> 16, last_x);
    const std::uint64_t x1 = std::min(x0 + 1, last_x);
    taps[x] = {static_cast<std::uint32_t>(4 * x0), static_cast<std::uint32_t>(4 * x1),
               static_cast<std::uint32_t>((sx >> 8) & 255)};
  }

  const std::size_t row_bytes = std::size_t{p.width} * 4;
  std::uint16_t* v = blend.data();
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint64_t sy = y * step_y;
    const std::uint64_t y0 = std::min(sy >> 16, last_y);
    const std::uint64_t y1 = std::min(y0 + 1, last_y);
    const std::uint16_t fy = (sy >> 8) & 255;
    const std::uint8_t* r0 = p.bytes.data() + y0 * p.stride;
    const std::uint8_t* r1 = p.bytes.data() + y1 * p.stride;
    for (std::size_t i = 0; i < row_bytes; ++i) {
      v[i] = static_cast<std::uint16_t>(r0[i] * (256 - fy) + r1[i] * fy);
    }
    std::uint8_t* o = out + std::size_t{y} * w * 4;
    for (std::uint32_t x = 0; x < w; ++x) {
      // The four bytes of a pixel as one vector of four lanes: the compiler does not find
      // this grouping itself through the taps' indirection.
      const ColumnTap t = taps[x];
      U16x4 a, b;
      std::memcpy(&a, v + t.at0, sizeof a);
      std::memcpy(&b, v + t.at1, sizeof b);
      const U32x4 sum = __builtin_convertvector(a, U32x4) * (256 - t.fx) +
                        __builtin_convertvector(b, U32x4) * t.fx + 32768;
      const U8x4 px = __builtin_convertvector(sum >> 16, U8x4);
      std::memcpy(o + 4 * x, &px, sizeof px);
    }
  }
}

}  // namespace

Size fit_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width,
              std::uint32_t max_height) {
  Size s{width, height};
  if (width > max_width || height > max_height) {
    const double sw = static_cast<double>(max_width) / width;
    const double sh = static_cast<double>(max_height) / height;
    // 0 ÷ 0 is NaN; fmin then takes the other ratio.
    const double f = std::fmin(sw, sh);
    s = {scaled_side(width, f), scaled_side(height, f)};
  }
  s.width &= ~1u;
  s.height &= ~1u;
  return s;
}

base::Result<void> resize(const Picture& picture, std::uint32_t width, std::uint32_t height,
                          std::vector<std::uint8_t>& out) {
  const std::uint32_t sw = picture.width, sh = picture.height;
  if (sw == 0 || sh == 0 ||
      picture.bytes.size() < std::uint64_t{sh - 1} * picture.stride + std::uint64_t{sw} * 4) {
    return base::fail(base::Error(kIncomplete));
  }
  out.resize(std::size_t{width} * 4 * height);
  if (width == 0 || height == 0) return {};
  if (std::uint64_t{width} * 2 == (sw & ~1u) && std::uint64_t{height} * 2 == (sh & ~1u)) {
    half(picture, width, height, out.data());
  } else {
    bilinear(picture, width, height, out.data());
  }
  return {};
}

}  // namespace scale
