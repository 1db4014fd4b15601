/*
 * Draws a mouse pointer shape into a picture of packed four-byte pixels and builds colour shapes
 * from premultiplied ARGB. draw_pointer skips a hidden pointer and passes the shape with its own
 * bytes to draw_shape. draw_shape rejects degenerate input and dispatches by type to draw_color or
 * draw_monochrome. Each of those first works out how many columns and whole rows its bytes really
 * hold. It then lets for_each_on_picture walk them, clipping pixel by pixel and writing only the
 * first three bytes of each pixel.
 */
#include "screen-helper/capture/pointer.h"

#include <algorithm>

namespace capture {
namespace {

// Holds a reference to the shape, so it lives only for one draw call; `bytes` is what gets read,
// which need not be `shape.bytes`.
struct Placed {
  const PointerShape& shape;
  std::span<const std::uint8_t> bytes;
  std::int32_t x, y;
};

// Calls `draw(i, j, pixel)` for every shape pixel (column i, row j) that lands on the picture.
template <class Draw>
void for_each_on_picture(const Placed& p, std::uint32_t cols, std::uint32_t rows,
                         std::span<std::uint8_t> picture, std::uint32_t width,
                         std::uint32_t height, Draw draw) {
  for (std::uint32_t j = 0; j < rows; ++j) {
    // Summed in 64 bits so that a corner near the int32 limits plus a row index cannot overflow;
    // p.y = -2, j = 1 gives -1, skipped.
    const std::int64_t y = std::int64_t{p.y} + j;
    if (y < 0 || y >= height) continue;
    for (std::uint32_t i = 0; i < cols; ++i) {
      const std::int64_t x = std::int64_t{p.x} + i;
      if (x < 0 || x >= width) continue;
      draw(i, j, picture.data() + (static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * 4);
    }
  }
}

void draw_color(const Placed& p, std::span<std::uint8_t> picture, std::uint32_t width,
                std::uint32_t height) {
  const PointerShape& s = p.shape;
  // A row holds only pitch/4 pixels: width 6 with pitch 8 draws just 2 columns, so a row is never
  // read past its pitch.
  const std::uint32_t cols = std::min(s.width, s.pitch / 4);
  // Only whole rows the bytes hold: 40 bytes at pitch 16 give 2 rows even when height says 8.
  // pitch is non-zero here because draw_shape returns on 0.
  const std::uint32_t rows =
      static_cast<std::uint32_t>(std::min<std::size_t>(s.height, p.bytes.size() / s.pitch));
  for_each_on_picture(p, cols, rows, picture, width, height,
                      [&](std::uint32_t i, std::uint32_t j, std::uint8_t* px) {
                        const std::uint8_t* sp = p.bytes.data() + std::size_t{j} * s.pitch + i * 4;
                        const unsigned a = sp[3];
                        for (int c = 0; c < 3; ++c) {
                          if (s.type == ShapeType::color) {
                            // Straight alpha blend with integer division: source 10 at alpha 128
                            // over 255 gives (1280 + 32385) / 255 = 132.
                            px[c] = static_cast<std::uint8_t>((sp[c] * a + px[c] * (255 - a)) / 255);
                          } else if (a != 0) {
                            px[c] ^= sp[c];
                          } else {
                            px[c] = sp[c];
                          }
                        }
                      });
}

void draw_monochrome(const Placed& p, std::span<std::uint8_t> picture, std::uint32_t width,
                     std::uint32_t height) {
  const PointerShape& s = p.shape;
  // The first `half` mask rows are AND rows and the next `half` are XOR rows, so drawn row j uses
  // rows j and half + j.
  const std::uint32_t half = s.height / 2;
  // Eight pixels a byte; widened to 64 bits so that pitch × 8 cannot wrap.
  const std::uint32_t cols = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(s.width, std::uint64_t{s.pitch} * 8));
  // Row j needs its AND row j and its XOR row half + j.
  const std::size_t whole_rows = p.bytes.size() / s.pitch;
  // Height 8, pitch 1 and 6 bytes give half 4 and whole_rows 6, so min(4, 2) = 2 rows. With no XOR
  // row present, nothing is drawn.
  const std::uint32_t rows = whole_rows > half
                                 ? static_cast<std::uint32_t>(std::min<std::size_t>(half, whole_rows - half))
                                 : 0;
  for_each_on_picture(p, cols, rows, picture, width, height,
                      [&](std::uint32_t i, std::uint32_t j, std::uint8_t* px) {
                        // Most significant bit first: column 1 tests 0x40, column 9 tests 0x40 of
                        // the second byte.
                        const std::uint8_t bit = static_cast<std::uint8_t>(0x80 >> (i % 8));
                        const bool and_bit = p.bytes[std::size_t{j} * s.pitch + i / 8] & bit;
                        const bool xor_bit = p.bytes[std::size_t{half + j} * s.pitch + i / 8] & bit;
                        for (int c = 0; c < 3; ++c) {
                          // AND 1 keeps the pixel or inverts it when XOR is set; AND 0 makes it
                          // white when XOR is set, black otherwise.
                          if (and_bit) {
                            if (xor_bit) px[c] ^= 0xFF;
                          } else {
                            px[c] = xor_bit ? 0xFF : 0x00;
                          }
                        }
                      });
}

}  // namespace

PointerShape shape_from_argb(std::span<const std::uint32_t> argb, std::uint32_t width,
                             std::uint32_t height) {
  PointerShape s{.type = ShapeType::color, .width = width, .height = height, .pitch = width * 4};
  // Reads no more than argb holds; pixels it lacks stay all zero after the fill below, fully
  // transparent.
  const std::size_t n = std::min<std::size_t>(argb.size(), std::size_t{width} * height);
  s.bytes.assign(std::size_t{width} * height * 4, 0);
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t v = argb[k];
    const unsigned a = v >> 24;
    std::uint8_t* out = s.bytes.data() + k * 4;
    for (int c = 0; c < 3; ++c) {
      // Channel c = 0 is the lowest byte, blue, so the output order is B, G, R. Dividing 0x20 by
      // alpha 0x80 gives 0x20 × 255 / 0x80 = 63, clamped at 255 where a channel exceeds alpha.
      const unsigned premultiplied = (v >> (8 * c)) & 0xFF;
      out[c] = a ? static_cast<std::uint8_t>(std::min(premultiplied * 255 / a, 255u)) : 0;
    }
    out[3] = static_cast<std::uint8_t>(a);
  }
  return s;
}

void draw_shape(const PointerShape& shape, std::span<const std::uint8_t> bytes, std::int32_t x,
                std::int32_t y, std::span<std::uint8_t> picture, std::uint32_t width,
                std::uint32_t height) {
  // A zero pitch would divide by zero in the row counts.
  if (bytes.empty() || shape.width == 0 || shape.pitch == 0) return;
  // A picture buffer shorter than width × height pixels is left alone rather than written past.
  if (picture.size() < std::size_t{width} * height * 4) return;
  // A monochrome shape of height 1 has no whole AND/XOR pair, so rows is 0 and nothing is drawn.
  const std::uint32_t rows = shape.type == ShapeType::monochrome ? shape.height / 2 : shape.height;
  if (rows == 0) return;
  const Placed placed{shape, bytes, x, y};
  switch (shape.type) {
    case ShapeType::monochrome:
      draw_monochrome(placed, picture, width, height);
      break;
    case ShapeType::color:
    case ShapeType::masked_color:
      draw_color(placed, picture, width, height);
      break;
  }
}

void draw_pointer(const PointerState& pointer, std::span<std::uint8_t> picture,
                  std::uint32_t width, std::uint32_t height) {
  if (!pointer.visible) return;
  draw_shape(pointer.shape, pointer.shape.bytes, pointer.x, pointer.y, picture, width, height);
}

}  // namespace capture
