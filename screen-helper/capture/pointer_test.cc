/*
 * Tests pointer drawing on small in-memory pictures through draw_pointer and draw_shape. They
 * check colour blending, the masked colour XOR/replace rule, the monochrome AND/XOR table,
 * clipping at every edge, pointers that draw nothing, reads bounded by a short buffer, and
 * un-premultiplying ARGB. Picture fills every pixel, fourth byte included, so each test can check
 * that byte survives.
 */
#include "screen-helper/capture/pointer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <vector>

namespace capture {
namespace {

using Px = std::array<std::uint8_t, 4>;

struct Picture {
  std::uint32_t width, height;
  std::vector<std::uint8_t> bytes;
  // The fill is copied into all four bytes of each pixel, so a changed fourth byte would show in
  // the comparisons.
  Picture(std::uint32_t w, std::uint32_t h, Px fill) : width(w), height(h), bytes(w * h * 4) {
    for (std::size_t k = 0; k < bytes.size(); k += 4) std::memcpy(&bytes[k], fill.data(), 4);
  }
  Px at(std::uint32_t x, std::uint32_t y) const {
    Px p;
    std::memcpy(p.data(), &bytes[(y * width + x) * 4], 4);
    return p;
  }
  void draw(const PointerState& p) { draw_pointer(p, bytes, width, height); }
};

// A one-pixel shape of four-byte pixels.
PointerState dot(ShapeType type, Px shape, std::int32_t x = 1, std::int32_t y = 1) {
  // One pixel, pitch 4, its four bytes taken from `shape` as they are.
  return PointerState{.shape = {.type = type, .width = 1, .height = 1, .pitch = 4,
                                .bytes = {shape[0], shape[1], shape[2], shape[3]}},
                      .x = x, .y = y, .visible = true};
}

TEST(ComposeTest, ColorShapeBlendsByItsAlphaAndKeepsTheFourthByte) {
  Picture pic(4, 4, {255, 255, 255, 7});
  pic.draw(dot(ShapeType::color, {10, 20, 30, 128}));
  // Mirrors draw_color's formula over a background of 255 at alpha 128: blend(10) = (1280 + 32385)
  // / 255 = 132.
  const auto blend = [](unsigned s) { return static_cast<std::uint8_t>((s * 128 + 255 * 127) / 255); };
  EXPECT_EQ(pic.at(1, 1), (Px{blend(10), blend(20), blend(30), 7}));
  // The neighbouring pixel is outside the one-pixel shape and must stay as filled.
  EXPECT_EQ(pic.at(0, 0), (Px{255, 255, 255, 7}));
}

TEST(ComposeTest, MaskedColorXorsWhereAlphaIsSetAndReplacesElsewhere) {
  Picture pic(4, 4, {0x0F, 0xF0, 0x55, 9});
  pic.draw(dot(ShapeType::masked_color, {0xFF, 0xFF, 0x05, 0xFF}, 1, 1));
  pic.draw(dot(ShapeType::masked_color, {1, 2, 3, 0}, 2, 2));
  // Alpha 0xFF XORs: 0x0F ^ 0xFF = 0xF0, 0xF0 ^ 0xFF = 0x0F, 0x55 ^ 0x05 = 0x50; the fourth byte 9
  // is kept.
  EXPECT_EQ(pic.at(1, 1), (Px{0xF0, 0x0F, 0x50, 9}));
  // Alpha 0 replaces the colour bytes outright but still keeps the fourth byte.
  EXPECT_EQ(pic.at(2, 2), (Px{1, 2, 3, 9}));
}

struct MonoCase {
  bool and_bit, xor_bit;
  std::uint8_t want;  // each colour byte, drawn over 0x5A
};
class MonochromeTest : public ::testing::TestWithParam<MonoCase> {};
TEST_P(MonochromeTest, AndAndXorBitsOfThePixel) {
  const MonoCase c = GetParam();
  // Height 2 means one AND row (first byte) and one XOR row (second byte). Pixel 0 always has AND
  // 1 and XOR 0, and is placed at x = 3, so the case pixel lands at x = 4.
  Picture pic(8, 2, {0x5A, 0x5A, 0x5A, 3});
  // 2 pixels wide, 1 row: the bits of pixel 1 (second most significant) carry the case.
  PointerState p{.shape = {.type = ShapeType::monochrome, .width = 2, .height = 2, .pitch = 1,
                           .bytes = {static_cast<std::uint8_t>(0x80 | (c.and_bit ? 0x40 : 0)),
                                     static_cast<std::uint8_t>(c.xor_bit ? 0x40 : 0)}},
                 .x = 3, .y = 1, .visible = true};
  pic.draw(p);
  EXPECT_EQ(pic.at(4, 1), (Px{c.want, c.want, c.want, 3}));
  EXPECT_EQ(pic.at(3, 1), (Px{0x5A, 0x5A, 0x5A, 3}));  // AND 1, XOR 0: untouched
}
// AND 1 with XOR 1 inverts: 0x5A ^ 0xFF = 0xA5.
INSTANTIATE_TEST_SUITE_P(Table, MonochromeTest,
                         ::testing::Values(MonoCase{true, false, 0x5A}, MonoCase{true, true, 0xA5},
                                           MonoCase{false, false, 0x00},
                                           MonoCase{false, true, 0xFF}));

// A 3 × 3 opaque black shape.
PointerState square(std::int32_t x, std::int32_t y) {
  PointerState p{.shape = {.type = ShapeType::color, .width = 3, .height = 3, .pitch = 12},
                 .x = x, .y = y, .visible = true};
  // Three rows at pitch 12, colour 0 and alpha 255, which blends to exactly 0.
  p.shape.bytes.assign(36, 0);
  for (std::size_t k = 3; k < 36; k += 4) p.shape.bytes[k] = 255;
  return p;
}

int black_pixels(const Picture& pic) {
  int n = 0;
  for (std::uint32_t y = 0; y < pic.height; ++y)
    for (std::uint32_t x = 0; x < pic.width; ++x) n += pic.at(x, y)[0] == 0;
  return n;
}

struct ClipCase {
  std::int32_t x, y;
  int drawn;
};
class ClipTest : public ::testing::TestWithParam<ClipCase> {};
TEST_P(ClipTest, PixelsOffThePictureAreSkipped) {
  Picture pic(5, 4, {200, 200, 200, 0});
  pic.draw(square(GetParam().x, GetParam().y));
  EXPECT_EQ(black_pixels(pic), GetParam().drawn);
}
INSTANTIATE_TEST_SUITE_P(Table, ClipTest,
                         ::testing::Values(ClipCase{1, 0, 9}, ClipCase{3, 0, 6},   // right edge
                                           ClipCase{0, 2, 6}, ClipCase{4, 3, 1},   // bottom, corner
                                           ClipCase{-2, -1, 2}, ClipCase{-3, 0, 0},
                                           ClipCase{5, 4, 0}));

TEST(ComposeTest, HiddenOrEmptyPointerLeavesThePicture) {
  Picture pic(5, 4, {200, 200, 200, 0});
  PointerState hidden = square(0, 0);
  hidden.visible = false;
  pic.draw(hidden);
  PointerState empty = square(0, 0);
  // No bytes at all makes draw_shape return at its first check.
  empty.shape.bytes.clear();
  pic.draw(empty);
  PointerState flat = square(0, 0);
  flat.shape.height = 0;
  // Height 0 leaves zero rows to draw.
  pic.draw(flat);
  EXPECT_EQ(black_pixels(pic), 0);
}

// A shape whose bytes end right before an unreadable page: drawing must stop at the last whole
// row its buffer holds.
TEST(ComposeTest, ShortShapeIsDrawnOnlyAsFarAsItsBytesGo) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Two pages, the second made unreadable below, so any read beyond the bytes handed over faults.
  void* mem = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* base = static_cast<std::uint8_t*>(mem);
  ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);

  // Colour: 4 × 8 promised with a 16-byte pitch, 40 bytes given (2 whole rows and a half).
  std::uint8_t* color = base + page - 40;
  for (int k = 0; k < 40; ++k) color[k] = (k % 4 == 3) ? 255 : 0;
  Picture pic(10, 10, {200, 200, 200, 0});
  const PointerShape c{.type = ShapeType::color, .width = 4, .height = 8, .pitch = 16};
  draw_shape(c, {color, 40}, 0, 0, pic.bytes, pic.width, pic.height);
  // 40 bytes at pitch 16 hold two whole rows of four pixels: 8.
  EXPECT_EQ(black_pixels(pic), 8);

  // A pitch narrower than the width promises: only the pixels a row holds.
  Picture pic3(10, 10, {200, 200, 200, 0});
  const PointerShape narrow{.type = ShapeType::color, .width = 6, .height = 2, .pitch = 8};
  // Offset 24 keeps the alpha bytes at k % 4 == 3. 16 bytes at pitch 8 give 2 rows, and min(6, 8 /
  // 4) gives 2 columns: 4 pixels.
  draw_shape(narrow, {color + 24, 16}, 0, 0, pic3.bytes, pic3.width, pic3.height);
  EXPECT_EQ(black_pixels(pic3), 4);
  // Monochrome: 8 × 4 drawn rows promised (8 mask rows of 1 byte), 6 given: 2 rows hold both
  // masks (AND rows 0-1 and XOR rows 4-5).
  std::uint8_t* mono = base + page - 6;
  std::memset(mono, 0, 6);  // AND 0, XOR 0: black
  Picture pic2(10, 10, {200, 200, 200, 0});
  const PointerShape m{.type = ShapeType::monochrome, .width = 8, .height = 8, .pitch = 1};
  draw_shape(m, {mono, 6}, 0, 0, pic2.bytes, pic2.width, pic2.height);
  // Two whole drawn rows of eight pixels, AND 0 and XOR 0 making black: 16.
  EXPECT_EQ(black_pixels(pic2), 16);

  munmap(mem, 2 * page);
}

TEST(ShapeFromArgbTest, UnpremultipliesEachChannel) {
  // 0x80 alpha, premultiplied red 0x40, green 0x20, blue 0x80; then a fully clear pixel.
  const std::vector<std::uint32_t> argb = {0x80402080u, 0x00000000u};
  const PointerShape s = shape_from_argb(argb, 2, 1);
  EXPECT_EQ(s.type, ShapeType::color);
  EXPECT_EQ(s.pitch, 8u);
  ASSERT_EQ(s.bytes.size(), 8u);
  EXPECT_EQ((Px{s.bytes[0], s.bytes[1], s.bytes[2], s.bytes[3]}),
            (Px{255, 0x20 * 255 / 0x80, 0x40 * 255 / 0x80, 0x80}));
  // Alpha 0 gives all-zero colour rather than a division.
  EXPECT_EQ((Px{s.bytes[4], s.bytes[5], s.bytes[6], s.bytes[7]}), (Px{0, 0, 0, 0}));
}

}  // namespace
}  // namespace capture
