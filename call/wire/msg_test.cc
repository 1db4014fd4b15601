/*
 * Tests the JSON reading and writing of call messages through a table of bodies and their round
 * trips, each of which is either the rewritten JSON or the error text. The rewrites show defaults
 * filled in, members put in declared order and unread members dropped. The error cases separate
 * field errors, which carry no position, from text and tag errors, which do. Further tests cover
 * the nesting limit and the length prefix of one frame.
 */
#include "call/wire/msg.h"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "call/wire/frame.h"

namespace call::wire {
namespace {

// Views the string's characters as bytes without copying, so the span is valid only while `s`
// lives.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A body read and written back, or "error: " and the reader's text.
std::string round_trip(const std::string& body) {
  auto m = parse_msg(bytes_of(body));
  // A failed read becomes its display text, so expected errors are compared as whole strings,
  // position included.
  return m ? serialize(*m) : "error: " + m.error().display();
}

struct Case {
  std::string body;
  std::string want;
};
// Lets gtest print a failing case as its JSON body.
void PrintTo(const Case& c, std::ostream* os) { *os << c.body; }

class MsgTest : public ::testing::TestWithParam<Case> {};

TEST_P(MsgTest, ReadsAndWritesBack) { EXPECT_EQ(round_trip(GetParam().body), GetParam().want); }

// This is every field of PeerState as written with the hand down; the expected outputs splice it
// in wherever a default state is written.
const std::string kOff = R"("state":{"mic":false,"cam":false,"screen":false})";

// Each case pairs a body with its round trip. For example, {"t":5,"op":"ping"} comes back with op
// first, and a hello without app, addrs or state gets all three defaults. An op of "HELLO" reads
// as Unknown and loses its fields. A track of 256 fails because the field is a u8, while 255
// passes unchanged.
INSTANTIATE_TEST_SUITE_P(
    Table, MsgTest,
    ::testing::Values(
        // defaults, order, members skipped
        Case{R"({"t":5,"op":"ping"})", R"({"op":"ping","t":5})"},
        Case{R"({"op":"hello","call":"c","token":"dA==","proto":1})",
             R"({"op":"hello","call":"c","token":"dA==","proto":1,"app":"","addrs":[],)" + kOff +
                 "}"},
        Case{R"({"op":"state","state":{"mic":true,"hand":-3,"x":[1],"screen":true}})",
             R"({"op":"state","state":{"mic":true,"cam":false,"hand":-3,"screen":true}})"},
        Case{R"({"op":"state","state":{"hand":null}})", R"({"op":"state",)" + kOff + "}"},
        Case{R"({"op":"welcome","roster":[{"device":"d"}]})",
             R"({"op":"welcome",)" + kOff + R"(,"roster":[{"device":"d","name":"","addrs":[]}]})"},
        Case{R"({"op":"welcome"})", R"({"op":"welcome",)" + kOff + R"(,"roster":[]})"},
        Case{R"({"op":"key"})", R"({"op":"key","track":0})"},
        Case{R"({"op":"key","track":255})", R"({"op":"key","track":255})"},
        Case{R"({"op":"pong","s":2,"t":18446744073709551615})",
             R"({"op":"pong","t":18446744073709551615,"s":2})"},
        Case{R"({"op":"bye","state":7,"state":8})", R"({"op":"bye"})"},
        Case{R"({"op":"HELLO","call":1})", R"({"op":"unknown"})"},
        Case{R"({"op":"unknown"})", R"({"op":"unknown"})"},
        Case{"{\"op\":\"bye\"}\n \t\r ", R"({"op":"bye"})"},
        Case{R"({"op":"denied","reason":"a\u001fb\"\\\b\t\n\f\ré"})",
             R"({"op":"denied","reason":"a\u001fb\"\\\b\t\n\f\ré"})"},
        Case{R"({"op":"denied","reason":"\u0001\u007f"})",
             "{\"op\":\"denied\",\"reason\":\"\\u0001\x7f\"}"},
        Case{R"(["key",3])", R"({"op":"key","track":3})"},
        // field errors carry no position
        Case{R"({"op":"state"})", "error: missing field `state`"},
        Case{R"({"op":"hello","call":"c","token":"t"})", "error: missing field `proto`"},
        Case{R"({"op":"welcome","roster":[{"name":"n"}]})", "error: missing field `device`"},
        Case{R"({"op":"hello","call":"c","token":"t","proto":1,"state":{},"state":{}})",
             "error: duplicate field `state`"},
        Case{R"({"op":"key","track":256})",
             "error: invalid value: integer `256`, expected u8"},
        Case{R"({"op":"ping","t":1.0})",
             "error: invalid type: floating point `1.0`, expected u64"},
        Case{R"({"op":"ping","t":-1})", "error: invalid value: integer `-1`, expected u64"},
        Case{R"({"op":"hello","call":"c","token":"t","proto":4294967296})",
             "error: invalid value: integer `4294967296`, expected u32"},
        Case{R"({"op":"state","state":{"hand":1.5}})",
             "error: invalid type: floating point `1.5`, expected i64"},
        Case{R"({"op":"state","state":{"mic":null}})",
             "error: invalid type: null, expected a boolean"},
        // text and tag errors do
        Case{R"({"op":5})",
             "error: invalid type: integer `5`, expected variant identifier at line 1 column 7"},
        Case{R"({"t":5})", "error: missing field `op` at line 1 column 7"},
        Case{R"({"op":"ping","op":"ping","t":1})",
             "error: duplicate field `op` at line 1 column 17"},
        Case{R"({"op":"bye"} x)", "error: trailing characters at line 1 column 14"},
        Case{"", "error: EOF while parsing a value at line 1 column 0"},
        Case{R"("ping")",
             "error: invalid type: string \"ping\", expected internally tagged enum Msg at line 1 "
             "column 6"}));

// The message object is the first level: 127 levels parse, 128 do not, in a skipped member too.
TEST(MsgDepthTest, NestingPastTheLimitFails) {
  // Builds a bye whose skipped member `x` holds levels - 1 nested arrays, so with the outer object
  // there are `levels` levels in all. For example, 3 gives {"op":"bye","x":[[]]}.
  auto nested = [](int levels) {
    std::string inner(levels - 1, '[');
    inner += std::string(levels - 1, ']');
    return R"({"op":"bye","x":)" + inner + "}";
  };
  // At 127 levels the read succeeds, and because Bye skips `x` the round trip is only the op.
  EXPECT_EQ(round_trip(nested(127)), R"({"op":"bye"})");
  // Only the recursion-limit part of the error text is matched, wherever it appears.
  EXPECT_NE(round_trip(nested(128)).find("recursion limit exceeded"), std::string::npos);
}

TEST(MsgFrameTest, AFrameIsTheLengthThenTheBody) {
  // Ping{5} writes as the 19-byte body {"op":"ping","t":5}, so the big-endian length prefix is 0,
  // 0, 0, 0x13.
  auto frame = encode_frame(Ping{5});
  ASSERT_TRUE(frame);
  const std::string body = R"({"op":"ping","t":5})";
  ASSERT_EQ(frame->size(), 4 + body.size());
  EXPECT_EQ((std::vector<std::uint8_t>(frame->begin(), frame->begin() + 4)),
            (std::vector<std::uint8_t>{0, 0, 0, 0x13}));
  EXPECT_EQ(std::string(frame->begin() + 4, frame->end()), body);

  // 65536 bytes of JSON fit; one more does not.
  const std::size_t overhead = serialize(Denied{""}).size();
  // The overhead is the JSON of an empty reason, so kMaxFrame - overhead characters of 'a' make a
  // body of exactly kMaxFrame bytes. The letter 'a' needs no escaping, so each character adds
  // exactly one byte.
  EXPECT_TRUE(encode_frame(Denied{std::string(kMaxFrame - overhead, 'a')}));
  // One byte more is refused by the encoder itself with the framing's size error.
  auto big = encode_frame(Denied{std::string(kMaxFrame - overhead + 1, 'a')});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().display(), "marco demasiado grande");
}

}  // namespace
}  // namespace call::wire
