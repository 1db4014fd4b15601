// The mouse pointer as a capture draws it into a picture: its shape in one of three forms, and
// the drawing itself. Pure functions over bytes, so that every form and every clipped edge can
// be checked without a display.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace capture {

enum class ShapeType : std::uint32_t {
  monochrome = 1,     // an AND mask of height/2 rows, then an XOR mask; one bit a pixel, MSB first
  color = 2,          // rows of B, G, R, alpha (straight, not premultiplied)
  masked_color = 4,   // rows of B, G, R, alpha; alpha 0 replaces, non-zero XORs
};

struct PointerShape {
  ShapeType type = ShapeType::color;
  std::uint32_t width = 0;
  std::uint32_t height = 0;  // for a monochrome shape: both masks, twice the rows drawn
  std::uint32_t pitch = 0;   // bytes from one row to the next
  std::vector<std::uint8_t> bytes;
};

struct PointerState {
  PointerShape shape;
  std::int32_t x = 0;  // upper-left corner of the shape in the picture
  std::int32_t y = 0;
  bool visible = false;
};

// A colour shape from the X server's cursor image: `argb` holds width × height pixels of
// premultiplied 0xAARRGGBB; the colours are divided back by alpha (c·255/a for a > 0).
PointerShape shape_from_argb(std::span<const std::uint32_t> argb, std::uint32_t width,
                             std::uint32_t height);

// Draws `pointer` into `picture` (width × height pixels of B, G, R, X, rows packed). Pixels off
// the picture are skipped one by one and the fourth byte is never touched. Only the whole rows
// (and, within a row, the pixels) that the shape's bytes really hold are drawn: a shape shorter
// than its pitch and rows promise is cut, never read beyond.
void draw_pointer(const PointerState& pointer, std::span<std::uint8_t> picture,
                  std::uint32_t width, std::uint32_t height);

// The drawing of a visible shape whose bytes are `bytes` (`shape.bytes` is not read), its
// upper-left corner at (x, y).
void draw_shape(const PointerShape& shape, std::span<const std::uint8_t> bytes, std::int32_t x,
                std::int32_t y, std::span<std::uint8_t> picture, std::uint32_t width,
                std::uint32_t height);

}  // namespace capture
