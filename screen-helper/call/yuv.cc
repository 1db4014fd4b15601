#include "screen-helper/call/yuv.h"

#include <algorithm>
#include <cstddef>

#include "base/log.h"

namespace call::yuv {
namespace {

constexpr const char* kShortPlane = "plano incompleto";

std::uint32_t even_at_least_2(std::uint32_t v) { return v < 3 ? 2 : v & ~1u; }

std::size_t packed_size(std::uint32_t w, std::uint32_t h) {
  return std::size_t{w} * h + 2 * (std::size_t{w} / 2) * (h / 2);
}

// Whether `rows` rows of `row_bytes` at `stride` lie inside a plane of `size` bytes.
bool plane_holds(std::size_t size, std::uint64_t stride, std::uint64_t rows, std::uint64_t row_bytes) {
  if (rows == 0 || row_bytes == 0) return true;
  return stride >= row_bytes && (rows - 1) * stride + row_bytes <= size;
}

// Source positions of output samples 0..n-1 over a source of `span` samples: step/2 + step·i
// − 1/2, floored at 0, so that sample centres line up.
struct Tap {
  std::uint32_t i0, i1, f;
};
Tap tap(std::uint64_t step, std::uint64_t i, std::uint32_t span) {
  std::uint64_t pos = step / 2 + step * i;
  pos = pos >= 32768 ? pos - 32768 : 0;
  const auto i0 = static_cast<std::uint32_t>(std::min<std::uint64_t>(pos >> 16, span - 1));
  return {i0, std::min(i0 + 1, span - 1), static_cast<std::uint32_t>((pos >> 8) & 255)};
}

}  // namespace

base::Result<void> scale_plane(std::span<const std::uint8_t> src, std::uint32_t stride,
                               std::uint32_t x0, std::uint32_t y0, std::uint32_t sw,
                               std::uint32_t sh, std::span<std::uint8_t> dst, std::uint32_t dw,
                               std::uint32_t dh) {
  if (sw == 0 || sh == 0 || std::uint64_t{x0} + sw > stride ||
      (std::uint64_t{y0} + sh - 1) * stride + x0 + sw > src.size() ||
      dst.size() < std::uint64_t{dw} * dh) {
    return base::fail(base::Error(kShortPlane));
  }
  const std::uint8_t* origin = src.data() + std::size_t{y0} * stride + x0;
  if (sw == dw && sh == dh) {
    for (std::size_t r = 0; r < sh; ++r) std::copy_n(origin + r * stride, sw, dst.data() + r * dw);
    return {};
  }
  // Two passes that give the formula's integers: rows r0 and r1 blended into
  // v = A·(256−fy) + C·fy (a 16-bit value) over the crop's width, then v at c0 and c1 by fx:
  // ((256−fx)A + fxB)(256−fy) + ((256−fx)C + fxD)fy = (256−fx)·v[c0] + fx·v[c1].
  const std::uint64_t step_x = (std::uint64_t{sw} * 65536) / dw;
  const std::uint64_t step_y = (std::uint64_t{sh} * 65536) / dh;
  std::vector<Tap> taps(dw);
  for (std::uint32_t j = 0; j < dw; ++j) taps[j] = tap(step_x, j, sw);
  // An exact halving samples every pair (2j, 2j + 1) at weight 128: a loop without look-ups.
  const bool halving = std::uint64_t{dw} * 2 == sw;
  std::vector<std::uint16_t> v(sw);
  for (std::uint32_t i = 0; i < dh; ++i) {
    const Tap ty = tap(step_y, i, sh);
    const std::uint8_t* r0 = origin + std::size_t{ty.i0} * stride;
    const std::uint8_t* r1 = origin + std::size_t{ty.i1} * stride;
    const auto fy = static_cast<std::uint16_t>(ty.f);
    for (std::size_t c = 0; c < sw; ++c) v[c] = static_cast<std::uint16_t>(r0[c] * (256 - fy) + r1[c] * fy);
    std::uint8_t* out = dst.data() + std::size_t{i} * dw;
    if (halving) {
      for (std::size_t j = 0; j < dw; ++j) {
        out[j] = static_cast<std::uint8_t>((128u * v[2 * j] + 128u * v[2 * j + 1] + 32768) >> 16);
      }
      continue;
    }
    for (std::uint32_t j = 0; j < dw; ++j) {
      const Tap& tx = taps[j];
      out[j] = static_cast<std::uint8_t>(((256 - tx.f) * v[tx.i0] + tx.f * v[tx.i1] + 32768) >> 16);
    }
  }
  return {};
}

TilePicture scale_i420(TilePicture picture, std::uint32_t width, std::uint32_t height) {
  const std::uint32_t a = even_at_least_2(width), b = even_at_least_2(height);
  const std::uint32_t w = picture.width, h = picture.height;
  if (a == w && b == h) return picture;

  TilePicture out{std::vector<std::uint8_t>(packed_size(a, b)), a, b};
  const std::uint32_t cws = w - w / 2, chs = h - h / 2;  // source chroma: ⌈w/2⌉ × ⌈h/2⌉
  const std::size_t luma = std::size_t{w} * h, chroma = std::size_t{cws} * chs;
  if (w < 2 || h < 2 || picture.bytes.size() < luma + 2 * chroma) {
    base::log::get("vokra_screen::call::video")
        ->warn("imagen de {}x{} con {} bytes: no se puede escalar", w, h, picture.bytes.size());
    const std::size_t out_luma = std::size_t{a} * b;
    std::fill_n(out.bytes.begin(), out_luma, 16);
    std::fill(out.bytes.begin() + out_luma, out.bytes.end(), 128);
    return out;
  }

  std::uint32_t cw, ch;
  if (std::uint64_t{h} * a < std::uint64_t{w} * b) {
    ch = h;
    cw = even_at_least_2(static_cast<std::uint32_t>(std::uint64_t{h} * a / b));
  } else {
    cw = w;
    ch = even_at_least_2(static_cast<std::uint32_t>(std::uint64_t{w} * b / a));
  }
  const std::uint32_t x0 = ((w - cw) / 2) & ~1u, y0 = ((h - ch) / 2) & ~1u;
  const std::span<const std::uint8_t> src(picture.bytes);
  std::span<std::uint8_t> dst(out.bytes);
  const std::size_t out_luma = std::size_t{a} * b, out_chroma = std::size_t{a / 2} * (b / 2);
  // The checks above keep every crop inside its plane, so these cannot fail.
  (void)scale_plane(src.first(luma), w, x0, y0, cw, ch, dst.first(out_luma), a, b);
  for (std::size_t k = 0; k < 2; ++k) {
    (void)scale_plane(src.subspan(luma + k * chroma, chroma), cws, (w - cw) / 4, (h - ch) / 4,
                      cw / 2, ch / 2, dst.subspan(out_luma + k * out_chroma, out_chroma), a / 2,
                      b / 2);
  }
  return out;
}

base::Result<TilePicture> nv12_to_i420(std::span<const std::uint8_t> y, std::uint32_t y_stride,
                                       std::span<const std::uint8_t> uv, std::uint32_t uv_stride,
                                       std::uint32_t width, std::uint32_t height) {
  const std::uint32_t w = width & ~1u, h = height & ~1u;
  if (!plane_holds(y.size(), y_stride, h, w) || !plane_holds(uv.size(), uv_stride, h / 2, w)) {
    return base::fail(base::Error(kShortPlane));
  }
  TilePicture out{std::vector<std::uint8_t>(packed_size(w, h)), w, h};
  std::uint8_t* dy = out.bytes.data();
  std::uint8_t* du = dy + std::size_t{w} * h;
  std::uint8_t* dv = du + std::size_t{w / 2} * (h / 2);
  for (std::size_t r = 0; r < h; ++r) std::copy_n(y.data() + r * y_stride, w, dy + r * w);
  for (std::size_t r = 0; r < h / 2; ++r) {
    const std::uint8_t* row = uv.data() + r * uv_stride;
    for (std::size_t c = 0; c < w / 2; ++c) {
      du[r * (w / 2) + c] = row[2 * c];
      dv[r * (w / 2) + c] = row[2 * c + 1];
    }
  }
  return out;
}

base::Result<TilePicture> pack_i420(std::span<const std::uint8_t> y, std::span<const std::uint8_t> u,
                                    std::span<const std::uint8_t> v, std::uint32_t y_stride,
                                    std::uint32_t u_stride, std::uint32_t v_stride,
                                    std::uint32_t width, std::uint32_t height) {
  const std::uint32_t w = width & ~1u, h = height & ~1u;
  if (!plane_holds(y.size(), y_stride, h, w) || !plane_holds(u.size(), u_stride, h / 2, w / 2) ||
      !plane_holds(v.size(), v_stride, h / 2, w / 2)) {
    return base::fail(base::Error(kShortPlane));
  }
  TilePicture out{std::vector<std::uint8_t>(packed_size(w, h)), w, h};
  std::uint8_t* d = out.bytes.data();
  for (std::size_t r = 0; r < h; ++r, d += w) std::copy_n(y.data() + r * y_stride, w, d);
  for (const auto& [plane, stride] : {std::pair{u, u_stride}, std::pair{v, v_stride}}) {
    for (std::size_t r = 0; r < h / 2; ++r, d += w / 2) {
      std::copy_n(plane.data() + r * stride, w / 2, d);
    }
  }
  return out;
}

}  // namespace call::yuv
