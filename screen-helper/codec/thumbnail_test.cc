/*
 * Checks encode_thumbnail from the outside: each test builds a synthetic image, encodes it, and
 * decodes the JPEG with libjpeg to compare sizes, sampling factors and colours. The cases cover
 * channel order by layout, a size table with tiny and one-row images, the sampling grid inside
 * each box, and inputs the encoder must refuse.
 */
#include "screen-helper/codec/thumbnail.h"

#include <gtest/gtest.h>
#include <jpeglib.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "screen-helper/codec/testing/codec_testing.h"

namespace thumbnail_test {

using codec::PixelLayout;
using codec_testing::image_of;

struct Decoded {
  std::uint32_t width = 0, height = 0;
  int h_sampling = 0, v_sampling = 0;
  bool jfif = false;
  std::vector<std::uint8_t> rgb;
};

// Decoded with libjpeg itself, as the list's reader would.
Decoded decode(const std::vector<std::uint8_t>& jpeg) {
  // Uses libjpeg's default error manager, so a corrupt stream ends the whole test process instead
  // of failing a single test.
  jpeg_decompress_struct d;
  jpeg_error_mgr err;
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, jpeg.data(), jpeg.size());
  jpeg_read_header(&d, TRUE);
  Decoded out;
  // Read right after the header, so these values reflect the file's markers and its first
  // component's sampling.
  out.jfif = d.saw_JFIF_marker;
  out.h_sampling = d.comp_info[0].h_samp_factor;
  out.v_sampling = d.comp_info[0].v_samp_factor;
  // Asks libjpeg to convert back to RGB, so pixels can be compared with the source colours.
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  out.width = d.output_width;
  out.height = d.output_height;
  out.rgb.resize(std::size_t{out.width} * out.height * 3);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = out.rgb.data() + std::size_t{d.output_scanline} * out.width * 3;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return out;
}

// Every pixel gets b0, b1, b2 and a zero fourth byte, which the encoder never reads.
std::vector<std::uint8_t> filled(std::uint32_t w, std::uint32_t h, std::uint8_t b0, std::uint8_t b1, std::uint8_t b2) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    px[i] = b0;
    px[i + 1] = b1;
    px[i + 2] = b2;
    px[i + 3] = 0;
  }
  return px;
}

// A tolerance of 8 absorbs JPEG loss. ASSERT stops at the first bad pixel but returns only from
// this function, not from the test.
void expect_all_near(const Decoded& d, int r, int g, int b) {
  for (std::size_t i = 0; i < d.rgb.size(); i += 3) {
    ASSERT_NEAR(d.rgb[i], r, 8) << "pixel " << i / 3;
    ASSERT_NEAR(d.rgb[i + 1], g, 8) << "pixel " << i / 3;
    ASSERT_NEAR(d.rgb[i + 2], b, 8) << "pixel " << i / 3;
  }
}

TEST(Thumbnail, BlueOrRedByLayout) {
  // The bytes 255, 0, 0 read as blue in bgrx and as red in rgbx.
  const auto px = filled(1920, 1080, 255, 0, 0);
  auto blue = codec::encode_thumbnail(image_of(px, 1920, 1080, PixelLayout::bgrx), 320, 70);
  ASSERT_TRUE(blue) << blue.error().display();
  EXPECT_EQ(blue->width, 320u);
  EXPECT_EQ(blue->height, 180u);
  const Decoded d = decode(blue->jpeg);
  EXPECT_TRUE(d.jfif);
  EXPECT_EQ(d.width, 320u);
  EXPECT_EQ(d.height, 180u);
  // Both factors at 2 mean libjpeg's default 2×2 chroma subsampling from jpeg_set_defaults.
  EXPECT_EQ(d.h_sampling, 2);
  EXPECT_EQ(d.v_sampling, 2);
  expect_all_near(d, 0, 0, 255);

  auto red = codec::encode_thumbnail(image_of(px, 1920, 1080, PixelLayout::rgbx), 320, 70);
  ASSERT_TRUE(red);
  expect_all_near(decode(red->jpeg), 255, 0, 0);
}

struct SizeCase {
  std::uint32_t w, h, max_width, tw, th;
};
class ThumbnailSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ThumbnailSizes, ShrinkButNeverEnlarge) {
  const SizeCase c = GetParam();
  const auto px = filled(c.w, c.h, 10, 20, 30);
  auto t = codec::encode_thumbnail(image_of(px, c.w, c.h), c.max_width, 70);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->width, c.tw);
  EXPECT_EQ(t->height, c.th);
  const Decoded d = decode(t->jpeg);
  EXPECT_EQ(d.width, c.tw);
  EXPECT_EQ(d.height, c.th);
}

// Cases: 200×100 is under 320, so it stays as is. Max widths 0 and 10 are raised to 16, so 64×32
// becomes 16×8. 3840 wide gives scale 12. 1000×1 gives a height of 0.32, raised to 1.
INSTANTIATE_TEST_SUITE_P(Table, ThumbnailSizes,
                         ::testing::Values(SizeCase{2560, 1440, 320, 320, 180}, SizeCase{200, 100, 320, 200, 100},
                                           SizeCase{64, 32, 0, 16, 8}, SizeCase{64, 32, 10, 16, 8},
                                           SizeCase{3840, 2160, 320, 320, 180}, SizeCase{1000, 1, 320, 320, 1}));

TEST(Thumbnail, SamplesAGridOfEachBox) {
  // 2560 wide at 320: boxes of 8 pixels sampled at 0, 2, 4 and 6. Odd columns and rows bright,
  // so a sample there would show.
  std::vector<std::uint8_t> px(2560 * 1440 * 4, 0);
  // Green is set wherever x or y is odd. Boxes are 8 by 8 (1440/180 = 8) starting at multiples of
  // 8, with step 2, so every sample lands on an even-even pixel, which stays black.
  for (std::uint32_t y = 0; y < 1440; ++y) {
    for (std::uint32_t x = 0; x < 2560; ++x) {
      if (x % 2 == 1 || y % 2 == 1) px[(std::size_t{y} * 2560 + x) * 4 + 1] = 255;
    }
  }
  auto t = codec::encode_thumbnail(image_of(px, 2560, 1440), 320, 70);
  ASSERT_TRUE(t);
  expect_all_near(decode(t->jpeg), 0, 0, 0);
}

TEST(Thumbnail, RefusesWhatItCannotRead) {
  const auto px = filled(16, 16, 1, 2, 3);
  // 16×17 with stride 64 needs 1088 bytes, but only 1024 are given.
  EXPECT_FALSE(codec::encode_thumbnail(image_of(px, 16, 17), 320, 70));           // bytes end early
  // Fails on the stride check alone, since image_of gives i420 a stride of 0, which is below 16*4.
  EXPECT_FALSE(codec::encode_thumbnail(image_of(px, 16, 16, PixelLayout::i420), 320, 70));
}

}  // namespace thumbnail_test
