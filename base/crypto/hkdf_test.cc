/*
 * Checks hkdf_sha256 against the three SHA-256 cases of RFC 5869 appendix A, and then its edge
 * cases. These are: an empty salt equal to 32 zero bytes, an empty ikm, the largest length of 8160
 * bytes, a length one over that failing with an "hkdf" error of kind crypto that carries a cause,
 * and a zero length giving empty output.
 */
#include "base/crypto/hkdf.h"

#include "base/crypto/testing.h"
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using crypto::testing::unhex;

using crypto::testing::hex;

// Hex of the bytes first, first + 1, ..., last.
std::string counting(unsigned first, unsigned last) {
  std::vector<std::uint8_t> v;
  // b is unsigned, so counting(0xb0, 0xff) ends when b reaches 0x100; an 8-bit counter would never
  // pass 0xff.
  for (unsigned b = first; b <= last; ++b) v.push_back(static_cast<std::uint8_t>(b));
  return hex(v);
}

// repeated("0b", 22) gives 44 hex digits, which is 22 bytes.
std::string repeated(std::string_view hex_byte, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += hex_byte;
  return out;
}

struct RfcCase {
  const char* name;
  std::string ikm, salt, info;  // hex
  std::size_t length;
  std::string okm;  // hex
};

class HkdfRfc5869Test : public ::testing::TestWithParam<RfcCase> {};

TEST_P(HkdfRfc5869Test, GivesTheRfcOutput) {
  const RfcCase& c = GetParam();
  // For the empty salt and info case, unhex("") yields empty spans, which exercises the path that
  // leaves those parameters out.
  auto okm = crypto::hkdf_sha256(unhex(c.ikm), unhex(c.salt), unhex(c.info), c.length);
  ASSERT_TRUE(okm.has_value()) << okm.error().display();
  EXPECT_EQ(hex(*okm), c.okm);
}

// RFC 5869 appendix A, test cases 1-3 (SHA-256).
INSTANTIATE_TEST_SUITE_P(
    Rfc, HkdfRfc5869Test,
    ::testing::Values(
        RfcCase{"Basic", repeated("0b", 22), counting(0x00, 0x0c), counting(0xf0, 0xf9), 42,
                "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b8871858"
                "65"},
        RfcCase{"LongInputs", counting(0x00, 0x4f), counting(0x60, 0xaf), counting(0xb0, 0xff), 82,
                "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac78272"
                "71cb41c65e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d"
                "87"},
        RfcCase{"EmptySaltAndInfo", repeated("0b", 22), "", "", 42,
                "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96"
                "c8"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Hkdf, EmptySaltIsHashLenZeros) {
  auto ikm = unhex(counting(1, 40));
  auto info = unhex("696e666f");
  std::vector<std::uint8_t> zeros(32, 0);
  auto empty = crypto::hkdf_sha256(ikm, {}, info, 64);
  auto explicit_zeros = crypto::hkdf_sha256(ikm, zeros, info, 64);
  ASSERT_TRUE(empty.has_value()) << empty.error().display();
  ASSERT_TRUE(explicit_zeros.has_value()) << explicit_zeros.error().display();
  EXPECT_EQ(*empty, *explicit_zeros);
}

TEST(Hkdf, EmptyIkmIsAllowed) {
  auto okm = crypto::hkdf_sha256({}, {}, {}, 32);
  ASSERT_TRUE(okm.has_value()) << okm.error().display();
  EXPECT_EQ(okm->size(), 32u);
}

TEST(Hkdf, OutputUpTo255HashLengths) {
  auto ikm = unhex(repeated("0b", 22));
  // 255 * 32 = 8160 bytes, the limit hkdf_sha256 checks before calling OpenSSL.
  auto longest = crypto::hkdf_sha256(ikm, {}, {}, 255 * 32);
  ASSERT_TRUE(longest.has_value()) << longest.error().display();
  EXPECT_EQ(longest->size(), 255u * 32);
  // Every output is a prefix of the longer ones.
  auto short_one = crypto::hkdf_sha256(ikm, {}, {}, 42);
  ASSERT_TRUE(short_one.has_value());
  EXPECT_TRUE(std::equal(short_one->begin(), short_one->end(), longest->begin()));
}

TEST(Hkdf, LongerOutputFails) {
  auto okm = crypto::hkdf_sha256(unhex(repeated("0b", 22)), {}, {}, 255 * 32 + 1);
  ASSERT_FALSE(okm.has_value());
  // The top-level message is only "hkdf"; the reason about the length sits in the cause.
  EXPECT_EQ(okm.error().message(), "hkdf");
  EXPECT_EQ(okm.error().kind(), base::ErrorKind::crypto);
  ASSERT_NE(okm.error().cause(), nullptr);
}

TEST(Hkdf, ZeroLengthIsEmpty) {
  auto okm = crypto::hkdf_sha256(unhex(repeated("0b", 22)), {}, {}, 0);
  ASSERT_TRUE(okm.has_value());
  EXPECT_TRUE(okm->empty());
}

}  // namespace
