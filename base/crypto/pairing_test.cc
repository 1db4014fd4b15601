/*
 * Fixed scalars on both sides give known answers for the messages, for K and for both confirmation
 * MACs. The tests also check that different spellings of one code give the same message, and that
 * codes without exactly 8 ASCII digits fail before any exchange. Finish must refuse messages that
 * are too short, too long, from the wrong role, or carrying an invalid element. Confirmation MACs
 * must depend on the role and on the exact length.
 */
#include "base/crypto/pairing.h"

#include <gtest/gtest.h>

#include "base/crypto/code_digits.h"
#include "base/crypto/testing.h"
#include "base/encoding.h"

namespace {

using crypto::testing::arr32;
using crypto::testing::hex;

// Fixed little-endian scalars make every message and K in this file reproducible.
const auto kX = arr32("1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100");
const auto kY = arr32("3f3e3d3c3b3a393837363534333231302f2e2d2c2b2a29282726252423222100");
constexpr std::string_view kK = "143dd58cbebb6159db49fd1f5efd6d4844e4648369b334a2500cc6294f7dddf2";

TEST(Spake2, KnownAnswerOnBothSides) {
  auto a = crypto::pair_spake_start_fixed("12345678", true, kX);
  auto b = crypto::pair_spake_start_fixed("12345678", false, kY);
  ASSERT_TRUE(a && b);
  // The leading bytes 41 and 42 are the role bytes 'A' and 'B'.
  EXPECT_EQ(hex(a->message()), "41ccf9f23ef94aa8d1ba7509d82fa3d60a853f0c8b590da5d677b5ee7772b153f2");
  EXPECT_EQ(hex(b->message()), "42969f4a79344ea1b64fc2db36ca8d1f0050bc63f81e19a96888ed31595e154879");
  auto ka = a->finish(b->message());
  auto kb = b->finish(a->message());
  ASSERT_TRUE(ka) << ka.error().display();
  ASSERT_TRUE(kb) << kb.error().display();
  EXPECT_EQ(hex(ka->span()), kK);
  EXPECT_EQ(hex(kb->span()), kK);

  // x holds the bytes 0 to 31 and keys nothing; it only gives the MAC known answers a fixed input.
  std::array<std::uint8_t, 32> x{};
  for (int i = 0; i < 32; ++i) x[i] = static_cast<std::uint8_t>(i);
  const auto k = arr32(kK);
  EXPECT_EQ(hex(crypto::pair_confirm_mac(k, true, x)),
            "75999d862627a70aba7fba95bc5bfad0b5d9e6be5d7681fbff89e0d3fd4061c0");
  EXPECT_EQ(hex(crypto::pair_confirm_mac(k, false, x)),
            "16f47edd8a2001e49ce5d180bb9758a7cc2a2ebda6bd1970e4066eaf34eab6d1");
}

TEST(Spake2, CodeFormsShareOnePasswordAndShortCodesFailAtOnce) {
  // Separators and surrounding whitespace are dropped, so each form yields the same message as
  // "12345678" with the same scalar.
  for (const char* code : {"1234-5678", "1234 5678", " 12345678\n"}) {
    auto a = crypto::pair_spake_start_fixed(code, true, kX);
    ASSERT_TRUE(a) << code;
    EXPECT_EQ(hex(a->message()),
              "41ccf9f23ef94aa8d1ba7509d82fa3d60a853f0c8b590da5d677b5ee7772b153f2")
        << code;
  }
  // Too few digits, too many digits, fullwidth digits (not ASCII, so none are counted) and an
  // empty code must all fail with "bad_code".
  for (const char* code : {"1234567", "123456789", "１２３４５６７８", ""}) {
    auto a = crypto::pair_spake_start(code, true);
    ASSERT_FALSE(a) << code;
    EXPECT_EQ(a.error().message(), "bad_code");
  }
}

TEST(CodeDigits, OnlyAsciiDigitsCount) {
  EXPECT_EQ(crypto::code_digits("12 34-56 78"), "12345678");
  EXPECT_EQ(crypto::code_digits("\xd9\xa1\xd9\xa2\xd9\xa3"), "");  // Arabic-Indic 1 2 3
  EXPECT_EQ(crypto::code_digits("a1b2"), "12");
}

TEST(Spake2, FinishRefusesMalformedMessages) {
  // These scalars are random, so the test only checks structure, not values.
  auto a = *crypto::pair_spake_start("12345678", true);
  auto b = *crypto::pair_spake_start("12345678", false);
  base::Bytes msg(b.message().begin(), b.message().end());
  auto shorter = msg;
  shorter.pop_back();
  auto longer = msg;
  longer.push_back(0);
  EXPECT_FALSE(a.finish(shorter));
  EXPECT_FALSE(a.finish(longer));
  EXPECT_FALSE(a.finish(a.message()));  // side "A" to the joiner
  EXPECT_FALSE(b.finish(b.message()));
  auto identity = msg;
  // The element is set to 1 followed by 31 zeros, the encoding of the identity point, which the
  // validity check refuses.
  std::fill(identity.begin() + 1, identity.end(), 0);
  identity[1] = 1;
  EXPECT_FALSE(a.finish(identity));
  // The unmodified message succeeds, so each failure above comes from its own change.
  EXPECT_TRUE(a.finish(msg));
}

TEST(PairConfirm, RoleLabelsAndLengthsMatter) {
  const auto k = arr32(kK);
  const base::Bytes x(32, 7);
  const auto joiner = crypto::pair_confirm_mac(k, true, x);
  EXPECT_NE(joiner, crypto::pair_confirm_mac(k, false, x));
  EXPECT_TRUE(crypto::pair_confirm_verify(k, true, x, joiner));
  // A joiner MAC checked under the host label must fail.
  EXPECT_EQ(crypto::pair_confirm_verify(k, false, x, joiner).error().message(), "bad_code");
  base::Bytes mac(joiner.begin(), joiner.end());
  // 33 bytes, then (below) 31 bytes: both are refused by the length check, even though the first
  // 31 bytes match.
  mac.push_back(0);
  EXPECT_EQ(crypto::pair_confirm_verify(k, true, x, mac).error().message(), "bad_code");
  mac.resize(31);
  EXPECT_EQ(crypto::pair_confirm_verify(k, true, x, mac).error().message(), "bad_code");
  EXPECT_EQ(crypto::tls_exporter(nullptr, "vokra pair", x).error().message(), "exportador TLS");
}

}  // namespace
