/*
 * Checks the exact bytes write_media_header produces, a round trip through read_media_header, and
 * the reader's handling of key bytes and short input.
 */
#include "base/media_header.h"

#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(MediaHeaderTest, WritesTheFieldsBigEndianWithKeyAsOneByte) {
  // 1280 is 0x0500 and 720 is 0x02d0, hence 0,0,5,0 and 0,0,2,0xd0 at the end.
  const std::array<std::uint8_t, kMediaHeaderSize> want = {
      0, 0, 0, 0, 0, 0, 0, 1,  0, 0, 0, 0, 0, 0, 0, 2,  1,  0, 0, 5, 0,  0, 0, 2, 0xd0};
  const MediaHeader h{.seq = 1, .capture_us = 2, .key = true, .width = 1280, .height = 720};
  EXPECT_EQ(write_media_header(h), want);
  EXPECT_EQ(read_media_header(want), h);

  // All-ones and high-bit values cover every bit. The capture time has distinct bytes, so bytes[8]
  // 0x01 and bytes[15] 0x08 show big-endian order.
  const MediaHeader top{.seq = ~0ull, .capture_us = 0x0102030405060708, .key = false,
                        .width = 0xffffffff, .height = 0x80000001};
  auto bytes = write_media_header(top);
  EXPECT_EQ(bytes[16], 0);
  EXPECT_EQ(bytes[8], 0x01);
  EXPECT_EQ(bytes[15], 0x08);
  EXPECT_EQ(read_media_header(bytes), top);
}

TEST(MediaHeaderTest, AnyNonZeroKeyByteIsAKeyFrameAndShortInputHasNoHeader) {
  std::vector<std::uint8_t> bytes(kMediaHeaderSize + 3, 0);
  bytes[16] = 2;
  auto h = read_media_header(bytes);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->key);
  bytes[16] = 0xff;
  EXPECT_TRUE(read_media_header(bytes)->key);
  // 24 bytes, one short of a header.
  EXPECT_FALSE(read_media_header(std::span(bytes).first(kMediaHeaderSize - 1)));
  EXPECT_FALSE(read_media_header({}));
}

}  // namespace
}  // namespace base
