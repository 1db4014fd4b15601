/*
 * Tests fit_size against a table of sources and limits, and tests resize on both of its paths.
 * Uniform pictures with padded strides must come out unchanged. An exact halving must give the
 * rounded 2 × 2 mean, and a 1001 × 501 source checks the bilinear fixed-point steps and weights
 * against a reference formula. Short or empty pictures must be refused.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "screen-helper/scale/scale.h"

namespace scale {
namespace {

// One fit_size case: the source size, the maximum and the expected even result.
struct FitCase {
  std::uint32_t w, h, max_w, max_h;
  Size want;
};

class FitSizeTest : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitSizeTest, Fits) {
  const FitCase& c = GetParam();
  EXPECT_EQ(fit_size(c.w, c.h, c.max_w, c.max_h), c.want) << c.w << "x" << c.h;
}

// For 3440 × 1440 the ratio is 1920 ÷ 3440, so the height is 1440 × 1920 ÷ 3440 ≈ 803.7, truncated
// to 803, then evened to 802. For 1025 × 769 the width is 1025 × 768 ÷ 769 ≈ 1023.7, which gives
// 1022. For 3 × 3 in 1 × 1, each side scales to 1 and is raised to 2.
INSTANTIATE_TEST_SUITE_P(
    Table, FitSizeTest,
    ::testing::Values(FitCase{3840, 2160, 1920, 1080, {1920, 1080}},
                      FitCase{2560, 1440, 1920, 1080, {1920, 1080}},
                      FitCase{1366, 768, 1920, 1080, {1366, 768}},
                      FitCase{1920, 1200, 1920, 1080, {1728, 1080}},
                      FitCase{5120, 1440, 1920, 1080, {1920, 540}},
                      FitCase{3440, 1440, 1920, 1080, {1920, 802}},
                      FitCase{1001, 501, 1920, 1080, {1000, 500}},
                      FitCase{1280, 1024, 640, 360, {450, 360}},
                      FitCase{1025, 769, 1024, 768, {1022, 768}},
                      FitCase{3, 3, 1, 1, {2, 2}},
                      FitCase{3841, 2160, 1920, 1080, {1920, 1078}},
                      FitCase{10000, 2, 1920, 1080, {1920, 2}},
                      FitCase{640, 360, 1920, 1080, {640, 360}},
                      // A zero maximum: the ratios are 0 (or 0 ÷ 0 for the zero height,
                      // which gives way to the width's); both sides end at the minimum.
                      FitCase{100, 0, 0, 0, {2, 2}},
                      FitCase{4294967295u, 4294967295u, 4294967295u, 1, {2, 2}}));

// Fills every pixel with 12, 200, 77, 255 and leaves the padding bytes past 4w at 0, so sampling
// padding would change the result.
std::vector<std::uint8_t> uniform(std::uint32_t w, std::uint32_t h, std::uint32_t stride) {
  std::vector<std::uint8_t> b(std::size_t{stride} * h, 0);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t px[4] = {12, 200, 77, 255};
      std::copy(px, px + 4, b.begin() + y * stride + 4 * x);
    }
  }
  return b;
}

TEST(ResizeTest, UniformStaysUniformOnBothPaths) {
  // 65 × 33 to 32 × 16 still takes the half path, because resize compares the target with the
  // source sides after clearing their low bit. 10 × 10 to 30 × 7 enlarges the width through
  // bilinear.
  for (const auto& [w, h, tw, th] : {std::array<std::uint32_t, 4>{64, 32, 32, 16},  // half
                                     {65, 33, 32, 16},                              // half, odd
                                     {100, 60, 37, 23},                             // bilinear
                                     {10, 10, 30, 7}}) {
    // Twelve padding bytes a row make the stride differ from 4w, so rows must be found by stride.
    const std::uint32_t stride = 4 * w + 12;
    const auto bytes = uniform(w, h, stride);
    std::vector<std::uint8_t> out(3, 9);  // a used buffer of another size
    ASSERT_TRUE(resize({bytes, w, h, stride}, tw, th, out));
    ASSERT_EQ(out.size(), std::size_t{tw} * th * 4);
    for (std::size_t i = 0; i < out.size(); i += 4) {
      ASSERT_EQ(out[i], 12);
      ASSERT_EQ(out[i + 1], 200);
      ASSERT_EQ(out[i + 2], 77);
      ASSERT_EQ(out[i + 3], 255);
    }
  }
}

TEST(ResizeTest, HalfIsTheRoundedMean) {
  // Stride 8: bytes 0 to 7 are row 0 and bytes 8 to 15 are row 1, so the single output pixel
  // averages all four.
  const std::vector<std::uint8_t> px = {0, 1, 10, 255, 1, 1, 20, 255, 0, 2, 30, 0, 0, 1, 41, 0};
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(resize({px, 2, 2, 8}, 1, 1, out));
  // (0+1+0+0+2)>>2, (1+1+2+1+2)>>2, (10+20+30+41+2)>>2, (510+2)>>2
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0, 1, 25, 128}));
}

TEST(ResizeTest, BilinearStepsAndWeights) {
  // 1001 × 501 to 1000 × 500 takes the bilinear path: step_x = 1001 × 65536 ÷ 1000 = 65601.
  // A picture whose byte 0 is x and byte 1 is y (mod 256) shows where each sample came from.
  const std::uint32_t w = 1001, h = 501, stride = w * 4;
  std::vector<std::uint8_t> src(std::size_t{stride} * h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // Byte 2 holds 3x mod 256, a second pattern whose wraps the reference must also match.
      src[y * stride + 4 * x] = std::uint8_t(x);
      src[y * stride + 4 * x + 1] = std::uint8_t(y);
      src[y * stride + 4 * x + 2] = std::uint8_t(x * 3);
    }
  }
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(resize({src, w, h, stride}, 1000, 500, out));
  ASSERT_EQ(out.size(), 1000u * 500 * 4);
  const auto at = [&](std::uint32_t x, std::uint32_t y, int c) { return out[(y * 1000 + x) * 4 + c]; };
  // With fy = 0 the row blend is P0 × 256, so the reference multiplies by 256 and then blends
  // columns as bilinear does.
  const auto expect = [&](std::uint32_t x, int c) {
    // The reference formula for row 0, where fy = 0.
    const std::uint64_t sx = std::uint64_t{x} * 65601;
    const std::uint64_t x0 = std::min<std::uint64_t>(sx >> 16, w - 1), x1 = std::min<std::uint64_t>(x0 + 1, w - 1);
    const std::uint64_t fx = (sx >> 8) & 255;
    return std::uint8_t((src[4 * x0 + c] * (256 - fx) * 256 + src[4 * x1 + c] * fx * 256 + 32768) >> 16);
  };
  EXPECT_EQ(at(0, 0, 0), 0);
  // For x = 1, sx = 65601 gives x0 = 1, x1 = 2 and fx = 256 & 255 = 0, so the output is exactly
  // source column 1.
  for (std::uint32_t x : {1u, 64u, 500u, 998u, 999u}) {
    EXPECT_EQ(at(x, 0, 0), expect(x, 0)) << x;
    EXPECT_EQ(at(x, 0, 2), expect(x, 2)) << x;
  }
  // The last output column samples columns 999 and 1000 with fx = 253: never past the source.
  EXPECT_EQ(at(999, 0, 0), std::uint8_t(((999 & 255) * 3 * 256 + (1000 & 255) * 253 * 256 + 32768) >> 16));
  // Row 499: sy = 499 × (501 × 65536 ÷ 500) → y0 = 499, fy = (sy >> 8) & 255.
  const std::uint64_t sy = 499ull * (501ull * 65536 / 500);
  // Here step_y is 65667, so sy = 32767833, y0 = 499, y1 = 500 and fy = 127999 & 255 = 255.
  const std::uint64_t fy = (sy >> 8) & 255;
  EXPECT_EQ(at(0, 499, 1),
            std::uint8_t(((499 & 255) * (256 - fy) * 256 + (500 & 255) * fy * 256 + 32768) >> 16));
}

TEST(ResizeTest, ShortOrEmptyPictureIsRefused) {
  const std::vector<std::uint8_t> bytes((3 - 1) * 40 + 4 * 4, 1);  // 4 × 3 at stride 40
  std::vector<std::uint8_t> out;
  // 96 bytes are exactly enough: the last row needs only its 16 pixel bytes, not a full stride,
  // and one byte fewer is refused.
  EXPECT_TRUE(resize({bytes, 4, 3, 40}, 2, 2, out));
  const std::span<const std::uint8_t> shorter(bytes.data(), bytes.size() - 1);
  auto r = resize({shorter, 4, 3, 40}, 2, 2, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "imagen incompleta");
  // A zero source width is refused before the byte count is checked.
  EXPECT_FALSE(resize({bytes, 0, 3, 40}, 2, 2, out).has_value());
  // A zero target width is accepted and leaves out empty.
  ASSERT_TRUE(resize({bytes, 4, 3, 40}, 0, 2, out));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace scale
