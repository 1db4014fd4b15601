/*
 * Checks the relay message codec in both directions. Each ToRelay variant must serialize to an
 * exact string. FromRelay::from_slice must accept any key order, unknown keys and surrounding
 * whitespace. It must refuse missing, duplicate or mistyped fields, trailing text, the tags ping
 * and bye, non-objects and out-of-range numbers, and each accepted message is checked by writing
 * it back. parse_key_hex must take exactly 64 hex digits of either case, ignoring surrounding
 * whitespace.
 */
#include "net/proto/relay_msg.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace {

using proto::Cands;
using proto::FromRelay;
using proto::ToRelay;

// The expected strings pin the exact bytes, so any change in field order, spacing or default value
// breaks these checks; cj is the candidates object that every case embedding candidates shares.
TEST(ToRelayTest, WritesTagFirstAndFieldsInOrder) {
  Cands c{{"192.168.1.2:5000"}, {"203.0.113.5:40000"}, "cone"};
  const std::string cj =
      R"({"local":["192.168.1.2:5000"],"srflx":["203.0.113.5:40000"],"nat":"cone"})";
  EXPECT_EQ((ToRelay{ToRelay::Hello{proto::RelayRole::host, 2, c, {"ab"}}}.serialize()),
            R"({"t":"hello","role":"host","ver":2,"cands":)" + cj +
                R"(,"allow":["ab"],"app":"vokra/0.5.3"})");
  // A default Hello shows the defaults: role viewer, version 2, empty candidate lists, empty nat
  // and an empty allow list.
  EXPECT_EQ(ToRelay{ToRelay::Hello{}}.serialize(),
            R"({"t":"hello","role":"viewer","ver":2,"cands":{"local":[],"srflx":[],"nat":""},"allow":[],"app":"vokra/0.5.3"})");
  EXPECT_EQ((ToRelay{ToRelay::Allow{{"x", "y"}}}.serialize()), R"({"t":"allow","allow":["x","y"]})");
  EXPECT_EQ((ToRelay{ToRelay::Update{c}}.serialize()), R"({"t":"update","cands":)" + cj + "}");
  // 4294967295 is the largest 32-bit unsigned value, and req is written as a plain integer with no
  // sign or exponent.
  EXPECT_EQ((ToRelay{ToRelay::Connect{4294967295u, "k", c}}.serialize()),
            R"({"t":"connect","req":4294967295,"host":"k","cands":)" + cj + "}");
}

// One table row: the input text and the canonical text the parsed message must serialize back to.
struct ReadCase {
  const char* text;
  const char* want;  // the message written back, or nullptr for an error
};

class FromRelayTest : public ::testing::TestWithParam<ReadCase> {};

// Comparing the re-serialized message checks every parsed field without per-variant accessors;
// keys come back in the writer's order, not the input's. On failure the message shows the error's
// display text or, for an input wrongly accepted, what it parsed to.
TEST_P(FromRelayTest, ReadsStrictly) {
  auto m = FromRelay::from_slice(base::as_bytes(GetParam().text));
  if (GetParam().want == nullptr) {
    EXPECT_FALSE(m) << GetParam().text << " -> " << (m ? m->serialize() : "");
  } else {
    // ASSERT stops the test before m is dereferenced when parsing failed.
    ASSERT_TRUE(m) << GetParam().text << ": " << m.error().display();
    EXPECT_EQ(m->serialize(), GetParam().want);
  }
}

// The canonical form that the first three accepted rows must write back.
constexpr const char* kWelcome = R"({"t":"welcome","ip":"1.2.3.4","max_kbps":7})";

// max_kbps must be an integer from 0 to 4294967295, so 4294967296, -1, 1.0 and "1" fail, while
// chan takes up to 18446744073709551615. Inside cands, absent fields default to empty, unknown
// keys are skipped, and a duplicate key or a non-string entry fails. The last two rows check empty
// input and a raw byte inside a string value.
INSTANTIATE_TEST_SUITE_P(Table, FromRelayTest, ::testing::Values(
    ReadCase{R"({"max_kbps":7,"t":"welcome","ip":"1.2.3.4"})", kWelcome},
    ReadCase{R"({"t":"welcome","ip":"1.2.3.4","max_kbps":7,"extra":{"deep":[[[1]]]}})", kWelcome},
    ReadCase{" \t\r\n{\"t\":\"welcome\",\"ip\":\"1.2.3.4\",\"max_kbps\":7} \t\r\n", kWelcome},
    ReadCase{R"({"t":"welcome","ip":"1.2.3.4"})", nullptr},
    ReadCase{R"({"t":"welcome","ip":"1.2.3.4","max_kbps":7,"ip":"5.6.7.8"})", nullptr},
    ReadCase{R"({"t":"welcome","t":"welcome","ip":"1.2.3.4","max_kbps":7})", nullptr},
    ReadCase{R"({"ip":"1.2.3.4","max_kbps":7})", nullptr},
    ReadCase{R"({"t":"welcome","ip":"1.2.3.4","max_kbps":7} x)", nullptr},
    ReadCase{R"({"t":"welcome","ip":"1.2.3.4","max_kbps":7}{})", nullptr},
    ReadCase{R"({"t":"ping"})", nullptr},
    ReadCase{R"({"t":"bye"})", nullptr},
    ReadCase{R"(["welcome"])", nullptr},
    ReadCase{R"({"t":"welcome","ip":"a","max_kbps":4294967295})",
             R"({"t":"welcome","ip":"a","max_kbps":4294967295})"},
    ReadCase{R"({"t":"welcome","ip":"a","max_kbps":4294967296})", nullptr},
    ReadCase{R"({"t":"welcome","ip":"a","max_kbps":-1})", nullptr},
    ReadCase{R"({"t":"welcome","ip":"a","max_kbps":1.0})", nullptr},
    ReadCase{R"({"t":"welcome","ip":"a","max_kbps":"1"})", nullptr},
    ReadCase{R"({"t":"welcome","ip":5,"max_kbps":1})", nullptr},
    // The relay may add keys of other variants; they are skipped, even twice.
    ReadCase{R"({"t":"welcome","ip":"a","max_kbps":1,"code":1,"code":2})",
             R"({"t":"welcome","ip":"a","max_kbps":1})"},
    ReadCase{R"({"t":"peer","req":1,"ip":"h","cands":{},"chan":18446744073709551615,"nonce":0})",
             R"({"t":"peer","req":1,"ip":"h","cands":{"local":[],"srflx":[],"nat":""},"chan":18446744073709551615,"nonce":0})"},
    ReadCase{R"({"t":"peer","req":1,"ip":"h","cands":{},"chan":18446744073709551616,"nonce":0})",
             nullptr},
    ReadCase{R"({"t":"peer","req":1,"ip":"h","cands":{},"chan":1})", nullptr},
    ReadCase{R"({"t":"incoming","viewer":"v","ip":"i","cands":{"nat":"weird","x":1,"srflx":["s"]},"chan":2,"nonce":3})",
             R"({"t":"incoming","viewer":"v","ip":"i","cands":{"local":[],"srflx":["s"],"nat":"weird"},"chan":2,"nonce":3})"},
    ReadCase{R"({"t":"incoming","viewer":"v","ip":"i","cands":{"nat":"a","nat":"b"},"chan":2,"nonce":3})",
             nullptr},
    ReadCase{R"({"t":"incoming","viewer":"v","ip":"i","cands":{"local":[1]},"chan":2,"nonce":3})",
             nullptr},
    ReadCase{R"({"t":"incoming","viewer":"v","ip":"i","cands":[],"chan":2,"nonce":3})", nullptr},
    ReadCase{R"({"code":"offline","req":3,"t":"error"})", R"({"t":"error","req":3,"code":"offline"})"},
    ReadCase{R"({"t":"error","req":3})", nullptr},
    ReadCase{"", nullptr},
    ReadCase{"{\"t\":\"welcome\",\"ip\":\"\xff\",\"max_kbps\":1}", nullptr}));

// Upper-case input decodes to the same bytes as lower case, shown by hex_encode giving the
// lower-case text back. Length must be exactly 64 characters, and empty input fails.
TEST(ParseKeyHexTest, SixtyFourAsciiHexDigitsEitherCase) {
  const std::string lower(64, 'a');
  // A leading space and a trailing newline are stripped before the length is checked.
  auto k = proto::parse_key_hex(" " + std::string(64, 'A') + "\n");
  ASSERT_TRUE(k);
  EXPECT_EQ(base::hex_encode(*k), lower);
  EXPECT_TRUE(proto::parse_key_hex(lower));
  EXPECT_FALSE(proto::parse_key_hex(std::string(63, 'a')));
  EXPECT_FALSE(proto::parse_key_hex(std::string(65, 'a')));
  // Still 64 characters, but g is not a hex digit.
  EXPECT_FALSE(proto::parse_key_hex(std::string(63, 'a') + "g"));
  // 64 bytes, but two of them belong to an accented letter.
  EXPECT_FALSE(proto::parse_key_hex(std::string(62, 'a') + "\xc3\xa1"));
  EXPECT_FALSE(proto::parse_key_hex(""));
}

}  // namespace
