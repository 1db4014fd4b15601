/*
 * Checks image decoding against PNGs built in memory. encode_png makes the pixels, exif_block has
 * libexif write an orientation tag, and png_with_orientation splices that tag in as an eXIf chunk.
 * The parameterised table decodes the 3×2 numbered picture under each of the eight orientations
 * and compares the red channel with the expected upright order. Two more tests cover decoding
 * without orient and the size limits.
 */
#include "core/image/image.h"

#include <cstring>

#include <gtest/gtest.h>
#include <libexif/exif-data.h>
#include <zlib.h>

namespace image {
namespace {

// The TIFF block of an EXIF orientation tag, as libexif writes it (without "Exif\0\0").
std::vector<std::uint8_t> exif_block(int orientation) {
  ExifData* exif = exif_data_new();
  exif_data_set_byte_order(exif, EXIF_BYTE_ORDER_INTEL);
  ExifEntry* e = exif_entry_new();
  exif_content_add_entry(exif->ifd[EXIF_IFD_0], e);
  exif_entry_initialize(e, EXIF_TAG_ORIENTATION);
  exif_set_short(e->data, EXIF_BYTE_ORDER_INTEL, static_cast<ExifShort>(orientation));
  unsigned char* buf = nullptr;
  unsigned int len = 0;
  exif_data_save_data(exif, &buf, &len);
  // Dropping the head gives the bare form found in PNG eXIf chunks, so the decoder's prepending of
  // the head is exercised.
  std::vector<std::uint8_t> out(buf + 6, buf + len);  // past "Exif\0\0"
  free(buf);
  exif_entry_unref(e);
  exif_data_unref(exif);
  return out;
}

// A PNG with an eXIf chunk right after IHDR.
std::vector<std::uint8_t> png_with_orientation(const Image& img, int orientation) {
  auto png = *encode_png(img.rgba, img.w, img.h);
  const auto block = exif_block(orientation);
  std::vector<std::uint8_t> chunk;
  const auto len = static_cast<std::uint32_t>(block.size());
  for (int s : {24, 16, 8, 0}) chunk.push_back(static_cast<std::uint8_t>(len >> s));
  chunk.insert(chunk.end(), {'e', 'X', 'I', 'f'});
  chunk.insert(chunk.end(), block.begin(), block.end());
  // The CRC covers the type and the data but not the length, hence the 4-byte skip.
  const auto crc = static_cast<std::uint32_t>(crc32(0, chunk.data() + 4, static_cast<uInt>(chunk.size() - 4)));
  for (int s : {24, 16, 8, 0}) chunk.push_back(static_cast<std::uint8_t>(crc >> s));
  // The 8 signature bytes plus IHDR's 25 (length, type, 13 data bytes, CRC) place the chunk before
  // IDAT, where png_exif looks.
  png.insert(png.begin() + 8 + 25, chunk.begin(), chunk.end());  // signature, IHDR
  return png;
}

// A 3 × 2 picture whose red channel numbers its pixels 1..6 row by row.
Image numbered() {
  // Every byte starts at 255, so alpha is opaque and only red varies.
  Image img{3, 2, std::vector<std::uint8_t>(3 * 2 * 4, 255)};
  for (int i = 0; i < 6; ++i) img.rgba[i * 4] = static_cast<std::uint8_t>(i + 1);
  return img;
}

std::vector<int> reds(const Image& img) {
  std::vector<int> out;
  for (std::size_t i = 0; i < img.rgba.size(); i += 4) out.push_back(img.rgba[i]);
  return out;
}

struct OrientCase {
  int orientation;
  std::uint32_t w, h;
  std::vector<int> pixels;
};
class OrientTest : public ::testing::TestWithParam<OrientCase> {};
// 1 2 3      the stored picture; each case is the upright one, row by row.
// 4 5 6
TEST_P(OrientTest, TurnsThePictureUpright) {
  const auto& c = GetParam();
  const auto png = png_with_orientation(numbered(), c.orientation);
  // max_bytes must be set, since its default of 0 refuses every picture.
  auto img = decode(png, DecodeOptions{.limits = {.max_bytes = 1 << 20}, .orient = true});
  ASSERT_TRUE(img);
  EXPECT_EQ(img->w, c.w);
  EXPECT_EQ(img->h, c.h);
  EXPECT_EQ(reds(*img), c.pixels);
}
// For orientation 6 the output is 2×3 and its first row reads 4 then 1: the stored picture turned
// a quarter clockwise.
INSTANTIATE_TEST_SUITE_P(Table, OrientTest, ::testing::Values(
    OrientCase{1, 3, 2, {1, 2, 3, 4, 5, 6}}, OrientCase{2, 3, 2, {3, 2, 1, 6, 5, 4}},
    OrientCase{3, 3, 2, {6, 5, 4, 3, 2, 1}}, OrientCase{4, 3, 2, {4, 5, 6, 1, 2, 3}},
    OrientCase{5, 2, 3, {1, 4, 2, 5, 3, 6}}, OrientCase{6, 2, 3, {4, 1, 5, 2, 6, 3}},
    OrientCase{7, 2, 3, {6, 3, 5, 2, 4, 1}}, OrientCase{8, 2, 3, {3, 6, 2, 5, 1, 4}}));

TEST(Decode, OrientationIsLeftAloneUnlessAsked) {
  const auto png = png_with_orientation(numbered(), 6);
  // The chunk says 6, yet without orient the stored order comes back.
  auto img = decode(png, DecodeOptions{.limits = {.max_bytes = 1 << 20}});
  ASSERT_TRUE(img);
  EXPECT_EQ(reds(*img), (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

TEST(Decode, LimitsRefuseBeforeDecoding) {
  const auto png = *encode_png(numbered().rgba, 3, 2);
  // max_side 2 refuses the width of 3; the picture needs 3 × 2 × 4 = 24 bytes, so 23 refuses and
  // 24 passes.
  EXPECT_FALSE(decode(png, DecodeOptions{.limits = {.max_side = 2, .max_bytes = 1 << 20}}));
  EXPECT_FALSE(decode(png, DecodeOptions{.limits = {.max_bytes = 23}}));
  EXPECT_TRUE(decode(png, DecodeOptions{.limits = {.max_bytes = 24}}));
}

}  // namespace
}  // namespace image
