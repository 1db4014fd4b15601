#include "screen-helper/scale/scale.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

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

void half(const Picture& p, std::uint32_t w, std::uint32_t h, std::uint8_t* out) {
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

void bilinear(const Picture& p, std::uint32_t w, std::uint32_t h, std::uint8_t* out) {
  const std::uint64_t step_x = (std::uint64_t{p.width} * 65536) / w;
  const std::uint64_t step_y = (std::uint64_t{p.height} * 65536) / h;
  const std::uint64_t last_x = p.width - 1, last_y = p.height - 1;
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint64_t sy = y * step_y;
    const std::uint64_t y0 = std::min(sy >> 16, last_y);
    const std::uint64_t y1 = std::min(y0 + 1, last_y);
    const std::uint32_t fy = (sy >> 8) & 255;
    const std::uint8_t* r0 = p.bytes.data() + y0 * p.stride;
    const std::uint8_t* r1 = p.bytes.data() + y1 * p.stride;
    std::uint8_t* o = out + std::size_t{y} * w * 4;
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint64_t sx = x * step_x;
      const std::uint64_t x0 = std::min(sx >> 16, last_x);
      const std::uint64_t x1 = std::min(x0 + 1, last_x);
      const std::uint32_t fx = (sx >> 8) & 255;
      const std::uint32_t w00 = (256 - fx) * (256 - fy), w10 = fx * (256 - fy);
      const std::uint32_t w01 = (256 - fx) * fy, w11 = fx * fy;
      for (std::size_t c = 0; c < 4; ++c) {
        const std::uint32_t v = r0[4 * x0 + c] * w00 + r0[4 * x1 + c] * w10 +
                                r1[4 * x0 + c] * w01 + r1[4 * x1 + c] * w11 + 32768;
        o[4 * x + c] = static_cast<std::uint8_t>(v >> 16);
      }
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
