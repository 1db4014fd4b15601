/*
 * Converts, scales and draws planar I420 pictures held as TilePicture: one byte vector with the Y
 * plane, then U, then V, each packed with no row padding. nv12_to_i420 and pack_i420 copy strided
 * planes into that layout after plane_holds checks that every row lies inside its source span.
 * scale_i420 crops the source to the target's aspect ratio around its centre and resamples each
 * plane with scale_plane's fixed-point bilinear filter. test_pattern draws a moving picture
 * stamped with the time, both as a row of 48 bit cells and as text in a small bitmap font.
 */
#include "screen-helper/call/yuv.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <string>

#include "base/log.h"

namespace call::yuv {
namespace {

constexpr const char* kShortPlane = "plano incompleto";

// Rounds down to even with a floor of 2: 0, 1 and 2 give 2, 7 gives 6, 8 stays 8.
std::uint32_t even_at_least_2(std::uint32_t v) { return v < 3 ? 2 : v & ~1u; }

std::size_t packed_size(std::uint32_t w, std::uint32_t h) {
  // The Y plane plus two chroma planes of half size rounded down: 6×4 is 24 + 2·3·2 = 36 bytes,
  // and 5×5 is 25 + 2·2·2 = 33.
  return std::size_t{w} * h + 2 * (std::size_t{w} / 2) * (h / 2);
}

// Whether `rows` rows of `row_bytes` at `stride` lie inside a plane of `size` bytes.
bool plane_holds(std::size_t size, std::uint64_t stride, std::uint64_t rows, std::uint64_t row_bytes) {
  // An empty area fits any buffer, even an empty span with stride 0.
  if (rows == 0 || row_bytes == 0) return true;
  // Only the last row needs row_bytes rather than a full stride: 4 rows of 6 bytes at stride 8
  // need 3·8 + 6 = 30 bytes. A stride below the row width would make rows overlap and is refused.
  return stride >= row_bytes && (rows - 1) * stride + row_bytes <= size;
}

// Source positions of output samples 0..n-1 over a source of `span` samples: step/2 + step·i
// − 1/2, floored at 0, so that sample centres line up.
struct Tap {
  // i0 and i1 are the neighbouring source samples and f is i1's weight out of 256; i0 gets 256 −
  // f.
  std::uint32_t i0, i1, f;
};
Tap tap(std::uint64_t step, std::uint64_t i, std::uint32_t span) {
  // step is source samples per output sample in 16.16 fixed point, and 32768 is one half. Halving
  // 8 samples to 4 gives step 131072: output 1 lands at 163840, that is 2.5, so i0 = 2, i1 = 3, f
  // = 128.
  std::uint64_t pos = step / 2 + step * i;
  pos = pos >= 32768 ? pos - 32768 : 0;
  // Both indices are clamped to the last sample, so the edge repeats: enlarging 2 samples to 4,
  // output 3 lands at 1.25 and both taps become 1.
  const auto i0 = static_cast<std::uint32_t>(std::min<std::uint64_t>(pos >> 16, span - 1));
  return {i0, std::min(i0 + 1, span - 1), static_cast<std::uint32_t>((pos >> 8) & 255)};
}

}  // namespace

base::Result<void> scale_plane(std::span<const std::uint8_t> src, std::uint32_t stride,
                               std::uint32_t x0, std::uint32_t y0, std::uint32_t sw,
                               std::uint32_t sh, std::span<std::uint8_t> dst, std::uint32_t dw,
                               std::uint32_t dh) {
  // The crop must start and end inside one row of stride bytes, its last row must end inside src,
  // and dst must hold dw·dh bytes; an empty crop is refused.
  if (sw == 0 || sh == 0 || std::uint64_t{x0} + sw > stride ||
      (std::uint64_t{y0} + sh - 1) * stride + x0 + sw > src.size() ||
      dst.size() < std::uint64_t{dw} * dh) {
    return base::fail(base::Error(kShortPlane));
  }
  const std::uint8_t* origin = src.data() + std::size_t{y0} * stride + x0;
  // Same size: the crop's rows are copied unchanged.
  if (sw == dw && sh == dh) {
    for (std::size_t r = 0; r < sh; ++r) std::copy_n(origin + r * stride, sw, dst.data() + r * dw);
    return {};
  }
  // Two passes that give the formula's integers: rows r0 and r1 blended into
  // v = A·(256−fy) + C·fy (a 16-bit value) over the crop's width, then v at c0 and c1 by fx:
  // ((256−fx)A + fxB)(256−fy) + ((256−fx)C + fxD)fy = (256−fx)·v[c0] + fx·v[c1].
  const std::uint64_t step_x = (std::uint64_t{sw} * 65536) / dw;
  const std::uint64_t step_y = (std::uint64_t{sh} * 65536) / dh;
  // Horizontal taps depend only on the column, so they are computed once for all rows.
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
    // Each blend is at most 255·256 = 65280, which fits in 16 bits.
    for (std::size_t c = 0; c < sw; ++c) v[c] = static_cast<std::uint16_t>(r0[c] * (256 - fy) + r1[c] * fy);
    std::uint8_t* out = dst.data() + std::size_t{i} * dw;
    if (halving) {
      for (std::size_t j = 0; j < dw; ++j) {
        // Weights 128 and 128 on values already scaled by 256 total 65536; adding 32768 before the
        // shift rounds to nearest.
        out[j] = static_cast<std::uint8_t>((128u * v[2 * j] + 128u * v[2 * j + 1] + 32768) >> 16);
      }
      continue;
    }
    for (std::uint32_t j = 0; j < dw; ++j) {
      const Tap& tx = taps[j];
      // The same rounding as the halving loop, with weights 256 − f and f.
      out[j] = static_cast<std::uint8_t>(((256 - tx.f) * v[tx.i0] + tx.f * v[tx.i1] + 32768) >> 16);
    }
  }
  return {};
}

TilePicture scale_i420(TilePicture picture, std::uint32_t width, std::uint32_t height) {
  const std::uint32_t a = even_at_least_2(width), b = even_at_least_2(height);
  const std::uint32_t w = picture.width, h = picture.height;
  // Targets are made even and at least 2 first, so asking for 7×5 gives 6×4; a picture already
  // that size is returned as it is.
  if (a == w && b == h) return picture;

  TilePicture out{std::vector<std::uint8_t>(packed_size(a, b)), a, b};
  // Source chroma rounds up for odd sizes: a 5-pixel-wide source has 3 chroma columns.
  const std::uint32_t cws = w - w / 2, chs = h - h / 2;  // source chroma: ⌈w/2⌉ × ⌈h/2⌉
  const std::size_t luma = std::size_t{w} * h, chroma = std::size_t{cws} * chs;
  // A source under 2×2, or with too few bytes, yields a flat picture at luma 16 and chroma 128,
  // which is black in video range.
  if (w < 2 || h < 2 || picture.bytes.size() < luma + 2 * chroma) {
    base::log::get("vokra_screen::call::video")
        ->warn("imagen de {}x{} con {} bytes: no se puede escalar", w, h, picture.bytes.size());
    const std::size_t out_luma = std::size_t{a} * b;
    std::fill_n(out.bytes.begin(), out_luma, 16);
    std::fill(out.bytes.begin() + out_luma, out.bytes.end(), 128);
    return out;
  }

  std::uint32_t cw, ch;
  // If h/w < b/a, the source is too wide for the target, so the full height is kept. For 1920×1080
  // to 640×640, 1080·640 < 1920·640, so the crop is 1080×1080.
  if (std::uint64_t{h} * a < std::uint64_t{w} * b) {
    ch = h;
    cw = even_at_least_2(static_cast<std::uint32_t>(std::uint64_t{h} * a / b));
  } else {
    cw = w;
    ch = even_at_least_2(static_cast<std::uint32_t>(std::uint64_t{w} * b / a));
  }
  // Offsets are centred and made even so the chroma crop starts at exactly half: the 1080-wide
  // crop of 1920 starts at x0 = 420, and (w − cw)/4 gives 210 in chroma.
  const std::uint32_t x0 = ((w - cw) / 2) & ~1u, y0 = ((h - ch) / 2) & ~1u;
  const std::span<const std::uint8_t> src(picture.bytes);
  std::span<std::uint8_t> dst(out.bytes);
  const std::size_t out_luma = std::size_t{a} * b, out_chroma = std::size_t{a / 2} * (b / 2);
  // The checks above keep every crop inside its plane, so these cannot fail.
  (void)scale_plane(src.first(luma), w, x0, y0, cw, ch, dst.first(out_luma), a, b);
  // k = 0 scales U and k = 1 scales V; each source chroma plane is cws·chs bytes at stride cws.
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
  // Odd sizes lose their last column and row, so chroma is exactly w/2 × h/2.
  const std::uint32_t w = width & ~1u, h = height & ~1u;
  // Each interleaved chroma row holds w bytes: w/2 pairs.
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
      // NV12 stores U at the even byte and V at the odd byte of each pair.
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
  // d walks the output contiguously: the Y rows, then the U rows, then the V rows, matching
  // packed_size's layout.
  for (std::size_t r = 0; r < h; ++r, d += w) std::copy_n(y.data() + r * y_stride, w, d);
  for (const auto& [plane, stride] : {std::pair{u, u_stride}, std::pair{v, v_stride}}) {
    for (std::size_t r = 0; r < h / 2; ++r, d += w / 2) {
      std::copy_n(plane.data() + r * stride, w / 2, d);
    }
  }
  return out;
}

}  // namespace call::yuv

namespace call::yuv {
namespace {

// 5 × 7 glyphs, rows top to bottom, 0x10 the leftmost column.
struct Glyph {
  char c;
  std::uint8_t rows[7];
};
constexpr Glyph kFont[] = {
    {'0', {0x0e, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0e}}, {'1', {0x04, 0x0c, 0x04, 0x04, 0x04, 0x04, 0x0e}},
    {'2', {0x0e, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1f}}, {'3', {0x1f, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0e}},
    {'4', {0x02, 0x06, 0x0a, 0x12, 0x1f, 0x02, 0x02}}, {'5', {0x1f, 0x10, 0x1e, 0x01, 0x01, 0x11, 0x0e}},
    {'6', {0x06, 0x08, 0x10, 0x1e, 0x11, 0x11, 0x0e}}, {'7', {0x1f, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0e, 0x11, 0x11, 0x0e, 0x11, 0x11, 0x0e}}, {'9', {0x0e, 0x11, 0x11, 0x0f, 0x01, 0x02, 0x0c}},
    {':', {0x00, 0x0c, 0x0c, 0x00, 0x0c, 0x0c, 0x00}}, {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0c, 0x0c}},
};

// Linear search over the font; characters it lacks return nullptr and are skipped when drawing.
const std::uint8_t* glyph(char c) {
  for (const auto& g : kFont) {
    if (g.c == c) return g.rows;
  }
  return nullptr;
}

// Fills the rectangle [x0, x1) × [y0, y1) of a plane of `w` × `h`, clipped.
void fill(std::uint8_t* plane, std::uint32_t w, std::uint32_t h, std::int64_t x0, std::int64_t y0,
          std::int64_t x1, std::int64_t y1, std::uint8_t value) {
  // Coordinates may be negative or beyond the plane; clipping keeps every write inside w × h.
  x0 = std::max<std::int64_t>(x0, 0);
  y0 = std::max<std::int64_t>(y0, 0);
  x1 = std::min<std::int64_t>(x1, w);
  y1 = std::min<std::int64_t>(y1, h);
  for (std::int64_t y = y0; y < y1; ++y) {
    for (std::int64_t x = x0; x < x1; ++x) plane[y * w + x] = value;
  }
}

std::string clock_text(std::uint64_t t_us) {
  // Time of day from microseconds modulo one day: 3,723,004,000 µs is 3,723,004 ms, written
  // "01:02:03.004"; the 12 characters and terminator fit in 16.
  const std::uint64_t ms = t_us / 1000;
  const std::uint64_t day_ms = ms % 86'400'000;
  char text[16];
  std::snprintf(text, sizeof text, "%02u:%02u:%02u.%03u", static_cast<unsigned>(day_ms / 3'600'000),
                static_cast<unsigned>(day_ms / 60'000 % 60), static_cast<unsigned>(day_ms / 1000 % 60),
                static_cast<unsigned>(day_ms % 1000));
  return text;
}

}  // namespace

std::uint8_t luma_ramp(std::uint32_t x, std::uint64_t ms, std::uint32_t width) {
  // Returns 60 to 139, repeating every width pixels and shifting by one pixel every 8 ms.
  return static_cast<std::uint8_t>(60 + (x + ms / 8) % width * 80 / width);
}

std::uint8_t chroma_ramp(std::uint32_t x, std::uint64_t ms, std::uint32_t width) {
  // Returns 120 to 149, repeating every half width and shifting by one sample every 16 ms;
  // test_pattern passes a width of at least 64.
  const std::uint64_t half = width / 2;
  return static_cast<std::uint8_t>(120 + (x + ms / 16) % half * 30 / half);
}

TilePicture test_pattern(std::uint32_t width, std::uint32_t height, std::uint64_t t_us) {
  // The picture is at least 64×36 and even in both sizes.
  const std::uint32_t w0 = std::max<std::uint32_t>(width, 64);
  const std::uint32_t W = w0 & ~1u;
  const std::uint32_t H = std::max<std::uint32_t>(height, 36) & ~1u;
  const std::uint32_t cw = W / 2, ch = H / 2;
  const std::uint64_t ms = t_us / 1000;
  TilePicture p{std::vector<std::uint8_t>(packed_size(W, H)), W, H};
  std::uint8_t* Y = p.bytes.data();
  std::uint8_t* U = Y + std::size_t{W} * H;
  std::uint8_t* V = U + std::size_t{cw} * ch;

  std::vector<std::uint8_t> luma_row(W), v_row(cw);
  for (std::uint32_t x = 0; x < W; ++x) luma_row[x] = luma_ramp(x, ms, W);
  for (std::uint32_t x = 0; x < cw; ++x) v_row[x] = chroma_ramp(x, ms, W);
  for (std::uint32_t y = 0; y < H; ++y) {
    // A vertical gradient of 0 to 39 on top of the ramp's maximum of 139 keeps luma below 256.
    const auto add = static_cast<std::uint8_t>(y * 40 / H);
    for (std::uint32_t x = 0; x < W; ++x) Y[std::size_t{y} * W + x] = luma_row[x] + add;
  }
  for (std::uint32_t r = 0; r < ch; ++r) {
    // U grows down the rows from 110 to 139, while V repeats the chroma ramp on every row.
    std::fill_n(U + std::size_t{r} * cw, cw, static_cast<std::uint8_t>(110 + 30 * r / ch));
    std::copy(v_row.begin(), v_row.end(), V + std::size_t{r} * cw);
  }

  // One turn every 4 s: the disc's centre circles at 30% of the width and 25% of the height around
  // (50%, 58%), with radius H/9.
  const double a = 2 * 3.14159265358979323846 * static_cast<double>(ms % 4000) / 4000;
  const auto cx = static_cast<std::int64_t>((0.5 + 0.3 * std::cos(a)) * W);
  const auto cy = static_cast<std::int64_t>((0.58 + 0.25 * std::sin(a)) * H);
  const std::int64_t R = H / 9;
  for (std::int64_t y = std::max<std::int64_t>(cy - R, 0); y < std::min<std::int64_t>(cy + R, H); ++y) {
    for (std::int64_t x = std::max<std::int64_t>(cx - R, 0); x < std::min<std::int64_t>(cx + R, W); ++x) {
      if ((x - cx) * (x - cx) + (y - cy) * (y - cy) > R * R) continue;
      Y[y * W + x] = 200;
      // Chroma is per 2×2 block, so several luma pixels of the disc write the same chroma cell.
      U[(y / 2) * cw + x / 2] = 80;
      V[(y / 2) * cw + x / 2] = 190;
    }
  }

  // C is the cell size: w0/64 with a minimum of 4, taken from the width before rounding to even.
  const std::int64_t C = std::max<std::uint32_t>(w0 / 64, 4);
  // A black band of 50C × 3C holds 48 cells of C × C on row C, starting one cell in.
  fill(Y, W, H, 0, 0, 50 * C, 3 * C, 16);
  for (int k = 0; k < 48; ++k) {
    // Cell k shows bit 47 − k of the milliseconds, most significant first: 235 for one, 16 for
    // zero.
    const bool bit = (ms >> (47 - k)) & 1;
    fill(Y, W, H, (k + 1) * C, C, (k + 2) * C, 2 * C, bit ? 235 : 16);
  }
  // The chroma under the band is set neutral, at half coordinates, so the cells stay grey.
  fill(U, cw, ch, 0, 0, 25 * C, 3 * C / 2, 128);
  fill(V, cw, ch, 0, 0, 25 * C, 3 * C / 2, 128);

  // P is the font's pixel size: H/60, or 2 when that is below 3.
  const std::int64_t P = H / 60 >= 3 ? H / 60 : 2;
  if (P <= C) {
    const std::string text = clock_text(t_us);
    const auto n = static_cast<std::int64_t>(text.size());
    // Background box: each glyph advances 6P (5 columns and a gap) and is 7P tall, with a margin
    // of P around the text.
    fill(Y, W, H, C - P, 4 * C - P, C + (6 * n + 1) * P, 4 * C + 8 * P, 16);
    for (std::int64_t i = 0; i < n; ++i) {
      const std::uint8_t* rows = glyph(text[i]);
      if (!rows) continue;
      for (std::int64_t r = 0; r < 7; ++r) {
        for (std::int64_t c = 0; c < 5; ++c) {
          // Column c reads bit 0x10 >> c, so bit 4 is the leftmost column.
          if (!(rows[r] & (0x10 >> c))) continue;
          const std::int64_t x = C + 6 * i * P + c * P, y = 4 * C + r * P;
          fill(Y, W, H, x, y, x + P, y + P, 235);
        }
      }
    }
  }
  return p;
}

}  // namespace call::yuv
