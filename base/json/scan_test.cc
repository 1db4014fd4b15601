// Strings are scanned a block at a time when read and written: every place of an escape, a
// control byte or a non-ASCII byte relative to the blocks must give what a byte-wise pass gives.
#include "base/json/scan.h"

#include <string>

#include <gtest/gtest.h>

#include "base/json/reader.h"
#include "base/json/value.h"
#include "base/json/writer.h"

namespace json {
namespace {

// The writing of `s`, byte by byte.
std::string reference_writing(const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          // Bytes from 0x7F up, including every byte of a UTF-8 sequence, are copied unchanged.
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

TEST(BlockScanTest, EveryPlaceOfASpecialByteWritesAndReadsBack) {
  const std::string specials[] = {"\"", "\\", "\n", std::string(1, '\x01'), "\x1f", "\x7f",
                                  "\xc3\xa9", "\xf0\x9f\x98\x80"};
  for (const auto& special : specials) {
    // Prefix lengths 0 to 40 move the first special byte through every offset of the first two
    // 16-byte blocks and into a third.
    for (std::size_t before = 0; before <= 40; ++before) {
      // The gaps of 15, 16, 17 and 33 bytes put the second special byte just before, on and just
      // after a block boundary relative to the first.
      for (std::size_t after : {0u, 1u, 15u, 16u, 17u, 33u}) {
        const std::string s = std::string(before, 'a') + special + std::string(after, 'b') +
                              special + "z";
        std::string written;
        append_string(written, s);
        ASSERT_EQ(written, reference_writing(s)) << before << " " << after;
        auto back = Value::from_str(written);
        ASSERT_TRUE(back) << back.error().display();
        ASSERT_EQ(back->as_string(), s) << before << " " << after;
      }
    }
  }
}

TEST(BlockScanTest, BadBytesAreFoundInsideABlock) {
  for (std::size_t before = 0; before <= 40; ++before) {
    // 0xFF never occurs in UTF-8, and the 20 bytes after it keep it inside a full block rather
    // than in the byte-wise tail.
    const std::string s = "\"" + std::string(before, 'a') + "\xff" + std::string(20, 'b') + "\"";
    auto v = Value::from_str(s);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), "invalid unicode code point") << before;

    const std::string ctl = "\"" + std::string(before, 'a') + "\t" + std::string(20, 'b') + "\"";
    auto c = Value::from_str(ctl);
    ASSERT_FALSE(c);
    // The tab sits after the opening quote and `before` letters, so its one-based column is before
    // + 2.
    EXPECT_EQ(c.error().display(),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                  std::to_string(before + 2))
        << before;
  }
}

}  // namespace
}  // namespace json
