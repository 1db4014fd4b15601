/*
 * Tests the hex and Base64 converters. Each Base64 form must decode what it encodes, and tables of
 * texts fix which inputs each form accepts or refuses. The encoders' exact output is checked for
 * each alphabet and for hex case. Refusals are compared by error text, so kBase64Invalid,
 * kHexOddLength and kHexBadDigit are part of what is tested.
 */
#include "base/encoding.h"

#include <ostream>

#include <gtest/gtest.h>

namespace base {
namespace {

constexpr Base64 kVariants[] = {Base64::standard, Base64::standard_nopad, Base64::url_nopad};

class Base64RoundTripTest : public ::testing::TestWithParam<Base64> {};

// Lengths 0..5 reach every tail: none, one and two leftover bytes, with and without padding.
// The bytes include 0xfb..0xff so that "+/" or "-_" must appear in the text.
TEST_P(Base64RoundTripTest, DecodesWhatItEncodes) {
  const Bytes all = {0xfb, 0xff, 0xbf, 0x00, 0x7e, 0xfe};
  for (std::size_t n = 0; n <= 5; ++n) {
    // n = 2 gives {0xfb, 0xff}, which EncodesEachAlphabetAndPadding shows as "+/8=", "+/8" and
    // "-_8".
    const Bytes in(all.begin(), all.begin() + n);
    const std::string text = base64_encode(in, GetParam());
    auto back = base64_decode(text, GetParam());
    ASSERT_TRUE(back) << "length " << n << " text " << text;
    EXPECT_EQ(*back, in) << "length " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, Base64RoundTripTest, ::testing::ValuesIn(kVariants));

struct Base64Case {
  Base64 variant;
  const char* text;
  const char* want;  // nullptr: must be refused
};

// Lets failure messages show the variant number and the text instead of the struct's raw bytes.
void PrintTo(const Base64Case& c, std::ostream* os) {
  *os << "variant " << static_cast<int>(c.variant) << " text \"" << c.text << "\"";
}

class Base64DecodeTest : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64DecodeTest, DecodesOrRefuses) {
  const Base64Case& c = GetParam();
  auto got = base64_decode(c.text, c.variant);
  if (c.want == nullptr) {
    ASSERT_FALSE(got) << "accepted \"" << c.text << "\"";
    // Every refusal, whatever its cause, must carry the single kBase64Invalid text.
    EXPECT_EQ(got.error().message(), kBase64Invalid);
  } else {
    ASSERT_TRUE(got) << "refused \"" << c.text << "\"";
    EXPECT_EQ(as_text(*got), c.want);
  }
}

// The rows test each variant against the other alphabet's characters and against wrong padding.
// "-" and "_" fail in standard_nopad, and "+" and "/" fail in url_nopad. "QQ==" decodes to "A"
// only in standard, and "QQ==QQ==" shows that padding followed by more text is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, Base64DecodeTest,
    ::testing::Values(
        Base64Case{Base64::standard, "", ""}, Base64Case{Base64::standard_nopad, "", ""},
        Base64Case{Base64::url_nopad, "", ""},
        Base64Case{Base64::standard_nopad, "QQ", "A"},
        Base64Case{Base64::standard_nopad, "QUJD", "ABC"},
        Base64Case{Base64::standard_nopad, "-", nullptr},
        Base64Case{Base64::standard_nopad, "_", nullptr},
        Base64Case{Base64::standard_nopad, "QUJDR", nullptr},  // lone last character
        Base64Case{Base64::standard_nopad, "QR", nullptr},     // non-zero unused bits
        Base64Case{Base64::standard_nopad, "QQ==", nullptr},   // padding where none belongs
        Base64Case{Base64::standard_nopad, "QUJD\n", nullptr},
        Base64Case{Base64::standard_nopad, "QU JD", nullptr},
        Base64Case{Base64::url_nopad, "-_8", "\xfb\xff"},
        Base64Case{Base64::url_nopad, "+", nullptr}, Base64Case{Base64::url_nopad, "/", nullptr},
        Base64Case{Base64::url_nopad, "QQ=", nullptr},
        Base64Case{Base64::standard, "QQ==", "A"}, Base64Case{Base64::standard, "QUI=", "AB"},
        Base64Case{Base64::standard, "+/8=", "\xfb\xff"},
        Base64Case{Base64::standard, "QQ", nullptr},    // padding missing
        Base64Case{Base64::standard, "QQ=", nullptr},   // padding short
        Base64Case{Base64::standard, "QQ===", nullptr}, // padding long
        Base64Case{Base64::standard, "QUJD=", nullptr},
        Base64Case{Base64::standard, "QQ==QQ==", nullptr}));

TEST(Base64Test, EncodesEachAlphabetAndPadding) {
  const Bytes in = {0xfb, 0xff};
  EXPECT_EQ(base64_encode(in, Base64::standard), "+/8=");
  EXPECT_EQ(base64_encode(in, Base64::standard_nopad), "+/8");
  EXPECT_EQ(base64_encode(in, Base64::url_nopad), "-_8");
}

TEST(Base64Test, StripTrailingEqRemovesOnlyTheTail) {
  EXPECT_EQ(strip_trailing_eq("QQ=="), "QQ");
  // Only the trailing run is removed: in "Q=Q=" the inner "=" stays.
  EXPECT_EQ(strip_trailing_eq("Q=Q="), "Q=Q");
  EXPECT_EQ(strip_trailing_eq("==="), "");
  EXPECT_EQ(strip_trailing_eq(""), "");
}

struct HexCase {
  const char* text;
  Bytes want;
  std::string_view error;  // empty: must decode to `want`
};

void PrintTo(const HexCase& c, std::ostream* os) { *os << "text \"" << c.text << "\""; }

class HexDecodeTest : public ::testing::TestWithParam<HexCase> {};

// The error field decides the expectation: empty means the text must decode to want, otherwise the
// message must equal it.
TEST_P(HexDecodeTest, DecodesOrRefuses) {
  const HexCase& c = GetParam();
  auto got = hex_decode(c.text);
  if (c.error.empty()) {
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, c.want);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// Length is checked before any digit, so "ab\n" (three characters) gives kHexOddLength. "ab:c" has
// an even length and fails on the colon, since no characters are ignored. "AbCd" shows that upper
// case is read.
INSTANTIATE_TEST_SUITE_P(Table, HexDecodeTest,
                         ::testing::Values(HexCase{"", {}, {}},
                                           HexCase{"AbCd", {0xab, 0xcd}, {}},
                                           HexCase{"00ff", {0x00, 0xff}, {}},
                                           HexCase{"abc", {}, kHexOddLength},
                                           HexCase{"zz", {}, kHexBadDigit},
                                           HexCase{"0g", {}, kHexBadDigit},
                                           HexCase{"ab\n", {}, kHexOddLength},
                                           HexCase{"ab:c", {}, kHexBadDigit}));

TEST(HexTest, EncodesLowerCase) {
  const Bytes in = {0x00, 0xab, 0xcd, 0xff};
  EXPECT_EQ(hex_encode(in), "00abcdff");
  // An empty span encodes to an empty string: the buffer holds only the NUL, which hex_encode
  // pops.
  EXPECT_EQ(hex_encode({}), "");
}

}  // namespace
}  // namespace base
