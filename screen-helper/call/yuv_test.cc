#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "screen-helper/call/yuv.h"

namespace call::yuv {
namespace {

using Buf = std::vector<std::uint8_t>;

// A packed picture whose Y sample at (x, y) is x + 1 (capped) and whose chroma samples name
// their own position: U = column, V = 200 + row. Scaling without interpolation (a pure copy
// of a crop) then shows where the crop began.
TilePicture marked(std::uint32_t w, std::uint32_t h) {
  const std::uint32_t cw = w - w / 2, ch = h - h / 2;
  TilePicture p{Buf(std::size_t{w} * h + 2 * std::size_t{cw} * ch), w, h};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) p.bytes[y * w + x] = std::uint8_t(y);
  }
  std::uint8_t* u = p.bytes.data() + std::size_t{w} * h;
  std::uint8_t* v = u + std::size_t{cw} * ch;
  for (std::uint32_t r = 0; r < ch; ++r) {
    for (std::uint32_t c = 0; c < cw; ++c) {
      u[r * cw + c] = std::uint8_t(c);
      v[r * cw + c] = std::uint8_t(r);
    }
  }
  return p;
}

Buf plane(std::uint32_t w, std::uint32_t h, std::uint8_t (*f)(std::uint32_t x, std::uint32_t y)) {
  Buf b(std::size_t{w} * h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) b[y * w + x] = f(x, y);
  }
  return b;
}

TEST(ScaleI420Test, WiderSourceIsCroppedAtTheCentre) {
  // 1280 × 720 to 640 × 480: the crop is 960 × 720 at (160, 0), chroma 480 × 360 at (80, 0).
  // A Y plane holding its column (x / 5, so that it fits a byte) shows the crop's origin.
  TilePicture p = marked(1280, 720);
  const Buf ys = plane(1280, 720, [](std::uint32_t x, std::uint32_t) { return std::uint8_t(x / 5); });
  std::copy(ys.begin(), ys.end(), p.bytes.begin());
  const TilePicture out = scale_i420(std::move(p), 640, 480);
  ASSERT_EQ(out.width, 640u);
  ASSERT_EQ(out.height, 480u);
  ASSERT_EQ(out.bytes.size(), 640u * 480 * 3 / 2);
  // Output column 0 samples crop column 0.25 (pos floored at 0): source column 160 → 32.
  EXPECT_EQ(out.bytes[0], 160 / 5);
  // The last column samples about crop column 958.75 → source 1118..1119 → 223.
  EXPECT_EQ(out.bytes[639], 1119 / 5);
  // U holds its column: chroma crop starts at 80; its last output column is near 80 + 479.
  const std::uint8_t* u = out.bytes.data() + 640 * 480;
  EXPECT_EQ(u[0], 80);
  EXPECT_EQ(u[319], std::uint8_t(559));
}

TEST(ScaleI420Test, SameSizeCropIsACopy) {
  // 640 × 480 to 640 × 360: rows from y = 60 (chroma 30) copied without interpolation.
  const TilePicture out = scale_i420(marked(640, 480), 640, 360);
  ASSERT_EQ(out.bytes.size(), 640u * 360 * 3 / 2);
  for (std::uint32_t y = 0; y < 360; ++y) ASSERT_EQ(out.bytes[y * 640 + 17], std::uint8_t(60 + y));
  const std::uint8_t* v = out.bytes.data() + 640 * 360 + 320 * 180;
  for (std::uint32_t r = 0; r < 180; ++r) ASSERT_EQ(v[r * 320 + 5], 30 + r);
  const std::uint8_t* u = out.bytes.data() + 640 * 360;
  EXPECT_EQ(u[7], 7);
}

TEST(ScaleI420Test, SameAspectUsesTheWholePicture) {
  TilePicture p = marked(1920, 1080);
  const TilePicture out = scale_i420(std::move(p), 640, 360);
  ASSERT_EQ(out.width, 640u);
  // Row 0 samples source row 1 (3 × 0 + 1.5 − 0.5), row 359 source row 1078.
  EXPECT_EQ(out.bytes[0], 1);
  EXPECT_EQ(out.bytes[359 * 640], std::uint8_t(1078));
}

TEST(ScaleI420Test, TargetSizesAreEvenAndAtLeastTwo) {
  for (const auto& [tw, th, w, h] : {std::array<std::uint32_t, 4>{1, 1, 2, 2},
                                     {321, 241, 320, 240},
                                     {0, 3, 2, 2}}) {
    const TilePicture out = scale_i420(marked(64, 48), tw, th);
    EXPECT_EQ(out.width, w);
    EXPECT_EQ(out.height, h);
    EXPECT_EQ(out.bytes.size(), std::size_t{w} * h * 3 / 2);
  }
  TilePicture same = marked(320, 240);
  const std::uint8_t* data = same.bytes.data();
  EXPECT_EQ(scale_i420(std::move(same), 321, 241).bytes.data(), data);  // passed through
}

TEST(ScaleI420Test, UnreadablePictureGivesBlack) {
  TilePicture p = marked(64, 48);
  p.bytes.resize(p.bytes.size() - 1);
  const TilePicture out = scale_i420(std::move(p), 32, 24);
  ASSERT_EQ(out.bytes.size(), 32u * 24 * 3 / 2);
  EXPECT_EQ(out.bytes[0], 16);
  EXPECT_EQ(out.bytes.back(), 128);
  EXPECT_EQ(scale_i420(TilePicture{Buf(3), 1, 2}, 4, 4).bytes.size(), 24u);
}

struct RowCase {
  Buf src;
  Buf want;
};

class ScalePlaneTest : public ::testing::TestWithParam<RowCase> {};

TEST_P(ScalePlaneTest, CentredSamples) {
  const RowCase& c = GetParam();
  const auto n = std::uint32_t(c.src.size());
  Buf out(c.want.size());
  ASSERT_TRUE(scale_plane(c.src, n, 0, 0, n, 1, out, std::uint32_t(out.size()), 1));
  EXPECT_EQ(out, c.want);
}

INSTANTIATE_TEST_SUITE_P(Table, ScalePlaneTest,
                         ::testing::Values(RowCase{{0, 255}, {0, 64, 191, 255}},
                                           RowCase{{10, 20, 30, 40}, {15, 35}},
                                           RowCase{{0, 100, 200, 255}, {16, 150, 246}}));

TEST(ScalePlaneCropTest, CropOutsideThePlaneIsRefused) {
  const Buf src(4 * 3, 1);
  Buf dst(4);
  EXPECT_TRUE(scale_plane(src, 4, 2, 1, 2, 2, dst, 2, 2));
  for (const auto& [x0, y0, sw, sh] : {std::array<std::uint32_t, 4>{3, 1, 2, 2},
                                       {0, 2, 2, 2}, {0, 0, 0, 2}, {0, 0, 2, 0}}) {
    auto r = scale_plane(src, 4, x0, y0, sw, sh, dst, 2, 2);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "plano incompleto");
  }
  Buf small(3);
  EXPECT_FALSE(scale_plane(src, 4, 0, 0, 2, 2, small, 2, 2).has_value());
}

TEST(Nv12ToI420Test, OddSizeDropsTheLastColumnAndRow) {
  // 5 × 3 at Y stride 8: chroma rows hold U, V pairs; the picture becomes 4 × 2.
  const Buf y = plane(8, 3, [](std::uint32_t x, std::uint32_t r) { return std::uint8_t(r * 10 + x); });
  const Buf uv = {100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111};  // 2 rows of 6
  auto out = nv12_to_i420(y, 8, uv, 6, 5, 3);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->width, 4u);
  EXPECT_EQ(out->height, 2u);
  EXPECT_EQ(out->bytes, (Buf{0, 1, 2, 3, 10, 11, 12, 13, 100, 102, 101, 103}));

  auto short_uv = nv12_to_i420(y, 8, std::span(uv).first(3), 6, 5, 3);
  ASSERT_FALSE(short_uv.has_value());
  EXPECT_EQ(short_uv.error().message(), "plano incompleto");
  EXPECT_FALSE(nv12_to_i420(std::span(y).first(8 + 3), 8, uv, 6, 5, 3).has_value());
  EXPECT_FALSE(nv12_to_i420(y, 3, uv, 6, 5, 3).has_value());  // stride below the width
}

TEST(PackI420Test, StridePaddingIsDropped) {
  const Buf y = plane(6, 2, [](std::uint32_t x, std::uint32_t r) { return std::uint8_t(r * 10 + x); });
  const Buf u = {50, 51, 99}, v = {60, 61, 99};
  auto out = pack_i420(y, u, v, 6, 3, 3, 4, 2);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->bytes, (Buf{0, 1, 2, 3, 10, 11, 12, 13, 50, 51, 60, 61}));

  auto r = pack_i420(y, u, std::span(v).first(1), 6, 3, 3, 4, 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "plano incompleto");
}

}  // namespace
}  // namespace call::yuv
