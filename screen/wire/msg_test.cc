/*
 * Checks the JSON control vocabulary and the two byte splitters without a network. A table feeds
 * each body through deserialize and then serialize of HostMsg or ViewerMsg, so one string shows
 * both what is accepted and the canonical form written back. That form has the field order fixed
 * by the type, drops unknown fields, maps unknown ops to unknown, fills defaults and carries error
 * text. Separate tests cover non-finite floats on write, split_frame on a buffer with two frames
 * and a partial one, and read_packet with and without a payload.
 */
#include "screen/wire/msg.h"

#include <cmath>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "screen/wire/frame.h"
#include "screen/wire/packet.h"

namespace screen::wire {
namespace {

// Returns either the re-serialized JSON or the error text after "error: ", so success and failure
// compare against the same string column of the table.
template <class M>
std::string round_trip(const std::string& body) {
  // The string's bytes are viewed in place as unsigned bytes; body is a reference parameter, so it
  // outlives the call.
  auto m = M::deserialize({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
  if (!m) return "error: " + m.error().display();
  std::string out;
  m->serialize(out);
  return out;
}

struct Case {
  bool host;  // HostMsg, else ViewerMsg
  std::string body;
  std::string want;
};
// Lets gtest name a failing case by its vocabulary and input instead of dumping the struct's
// bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << (c.host ? "host " : "viewer ") << c.body; }

class ScreenMsgTest : public ::testing::TestWithParam<Case> {};

TEST_P(ScreenMsgTest, ReadsAndWritesBack) {
  const Case& c = GetParam();
  EXPECT_EQ(c.host ? round_trip<HostMsg>(c.body) : round_trip<ViewerMsg>(c.body), c.want);
}

// Worked cases: the first shows keys written in declared order (op, name, view_only, kbps)
// whatever the input order; "Welcome" differs in case from "welcome" and falls to unknown; a
// report with only seq gains lat_ms null, queue 0 and fps 0.0, and an integer fps 30 comes back as
// 30.0; 1e3 is refused as u64 although its value is whole.
INSTANTIATE_TEST_SUITE_P(
    Table, ScreenMsgTest,
    ::testing::Values(
        Case{true, R"({"kbps":2500,"op":"welcome","view_only":true,"name":"Ana"})",
             R"({"op":"welcome","name":"Ana","view_only":true,"kbps":2500})"},
        Case{true, R"({"s":2,"t":1,"op":"pong"})", R"({"op":"pong","t":1,"s":2})"},
        Case{true, R"({"op":"ended","x":1})", R"({"op":"ended"})"},
        Case{true, R"({"op":"Welcome","x":[1]})", R"({"op":"unknown"})"},
        Case{true, R"({"op":"zoom"})", R"({"op":"unknown"})"},
        Case{true, R"({"op":"welcome","name":"A","view_only":true})",
             "error: missing field `kbps`"},
        Case{true, R"({"op":"paused","on":1})",
             "error: invalid type: integer `1`, expected a boolean"},
        Case{true, "5",
             "error: invalid type: integer `5`, expected internally tagged enum HostMsg at line "
             "1 column 1"},
        Case{false, R"({"op":"report","seq":7})",
             R"({"op":"report","seq":7,"lat_ms":null,"queue":0,"fps":0.0})"},
        Case{false, R"({"op":"report","seq":7,"lat_ms":null,"queue":0,"fps":30})",
             R"({"op":"report","seq":7,"lat_ms":null,"queue":0,"fps":30.0})"},
        Case{false, R"({"op":"report","seq":1,"lat_ms":12.5,"queue":3,"fps":29.97})",
             R"({"op":"report","seq":1,"lat_ms":12.5,"queue":3,"fps":29.97})"},
        Case{false, R"({"op":"report","seq":1,"fps":null})",
             "error: invalid type: null, expected f64"},
        Case{false, R"({"op":"report","queue":1})", "error: missing field `seq`"},
        Case{false, R"({"t":1e3,"op":"ping"})",
             "error: invalid type: floating point `1000.0`, expected u64"},
        Case{false, R"({"op":"ping","t":1.5})",
             "error: invalid type: floating point `1.5`, expected u64"},
        Case{false, R"({"op":"hello","share":"s","token":"t","proto":1})",
             "error: missing field `app`"},
        Case{false, R"({"op":"hello","share":"s","token":"t","proto":1,"app":"0.5.3"})",
             R"({"op":"hello","share":"s","token":"t","proto":1,"app":"0.5.3"})"},
        Case{false, R"({"op":"key","z":[[]]})", R"({"op":"key"})"},
        Case{false, "{\"op\":\"bye\"}\n", R"({"op":"bye"})"},
        Case{false, R"({"op":"bye"}{})", "error: trailing characters at line 1 column 13"},
        Case{false, R"({"op":"key","op":"key"})", "error: duplicate field `op` at line 1 column 16"},
        Case{false, R"({})", "error: missing field `op` at line 1 column 2"}));

// JSON has no number for NaN or infinity, so lat_ms and fps are both written as null.
TEST(ScreenMsgWriteTest, ANonFiniteFloatIsWrittenAsNull) {
  std::string out;
  ViewerMsg(ViewerMsg::Report{1, std::nan(""), 0, INFINITY}).serialize(out);
  EXPECT_EQ(out, R"({"op":"report","seq":1,"lat_ms":null,"queue":0,"fps":null})");
}

// The buffer holds a frame of length 0 (4 bytes used), then length 3 with "abc" (7 bytes used),
// then two bytes of a length prefix, which give ok-but-empty with used 0, meaning wait for more. A
// prefix 0,1,0,1 declares 65537 and fails at once without waiting for a body.
TEST(FrameSplitTest, SplitsWholeFramesAndWaitsForTheRest) {
  base::Bytes in = {0, 0, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c', 0, 0};
  std::size_t used = 0;
  auto first = split_frame(in, used);
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE((*first)->empty());
  EXPECT_EQ(used, 4u);
  auto second = split_frame(std::span(in).subspan(4), used);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->size(), 3u);
  EXPECT_EQ(used, 7u);
  auto partial = split_frame(std::span(in).subspan(11), used);
  ASSERT_TRUE(partial);
  EXPECT_FALSE(*partial);
  EXPECT_EQ(used, 0u);
  const base::Bytes too_big = {0, 1, 0, 1};
  EXPECT_EQ(split_frame(too_big, used).error().display(), "marco demasiado grande");
}

// The media header is 25 bytes: an exact header gives an empty payload, one more byte becomes the
// whole payload, and the first 24 bytes alone fail.
TEST(PacketTest, SplitsTheHeaderAndThePayload) {
  const base::MediaHeader h{.seq = 9, .capture_us = 8, .key = true, .width = 7, .height = 6};
  auto header = base::write_media_header(h);
  base::Bytes stream(header.begin(), header.end());
  auto empty = read_packet(stream);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->header, h);
  EXPECT_TRUE(empty->payload.empty());
  stream.push_back(0x42);
  EXPECT_EQ(read_packet(stream)->payload, base::Bytes{0x42});
  EXPECT_EQ(read_packet(std::span(stream).first(24)).error().display(), "cabecera corta");
}

}  // namespace
}  // namespace screen::wire
