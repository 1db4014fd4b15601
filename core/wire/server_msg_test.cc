/*
 * Table-driven tests of reading the anchor's tagged messages, ServerMsg and BlobResp, from JSON
 * bytes. Each Case pairs an input body with the exact text expected: the message's debug text on
 * success, or "error: " plus the error's display text. One suite reads events messages both as
 * written and with the tag moved last, and requires the two forms to agree. A separate test checks
 * that pair_ok shows its mac only by size.
 */
#include "core/wire/server_msg.h"

#include <gtest/gtest.h>

#include <string>

#include "core/wire/blob.h"

namespace wire {
namespace {

// Views the string's characters as unsigned bytes in place, so the string must outlive every use
// of the returned span.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// What reading a body gives: its debug text, or the error's display text.
template <class T>
std::string outcome(const std::string& body) {
  // The result tests true on success; on failure error() holds the reason.
  auto m = T::from_slice(bytes(body));
  return m ? m->debug_text() : "error: " + m.error().display();
}

// One table row: body is the exact input text; want is the full outcome string that outcome() must
// produce for it.
struct Case {
  std::string body;
  std::string want;
};

// gtest calls this to describe a failing parameter, so the failure shows the input body rather
// than raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.body; }

// Fixture for the ServerMsg table; each row is checked once by the Reads test below.
class ServerMsgTest : public ::testing::TestWithParam<Case> {};

// Every ServerMsg row goes through outcome(), so success text and error text are compared in one
// expectation.
TEST_P(ServerMsgTest, Reads) { EXPECT_EQ(outcome<ServerMsg>(GetParam().body), GetParam().want); }

// A caught_up message whose ignored member x holds `levels` nested empty arrays. For example,
// nested(2) is {"op":"caught_up","head":1,"x":[[]]}. The prefix before the brackets is 31
// characters, so with 127 levels the limit error points at column 31 + 127 = 158, the last opening
// bracket; 126 levels still read.
std::string nested(int levels) {
  return R"({"op":"caught_up","head":1,"x":)" + std::string(levels, '[') +
         std::string(levels, ']') + "}";
}

// A signed directory without settings. The Welcome row shows the settings filled with defaults
// (ai_default All, read_receipts false, empty ai_engine).
const std::string kDir =
    R"({"body":{"space":"s1","version":2,"persons":[],"devices":[]},"sig":"ab"})";
// Space info shared by the welcome and pair_ok bodies.
const std::string kSpace =
    R"({"id":"s1","name":"Acme","space_key":"aa","anchor_key":"bb","created":5})";

// Tag and syntax errors carry a position; errors found while reading an alternative's fields do
// not. An unknown tag selects Unknown, and any extra elements or members are checked, then
// dropped. In the array form the elements after the tag fill the fields in declared order, and a
// missing field or an extra element is a length error. 18446744073709551615 is the largest u64,
// while 9223372036854775808 is one past the largest i64.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerMsgTest,
    ::testing::Values(
        // the tag anywhere, extra members dropped
        Case{R"({"op":"caught_up","head":7})", "CaughtUp { head: 7 }"},
        Case{R"({"head":7,"x":[1,{"y":null}],"op":"caught_up"})", "CaughtUp { head: 7 }"},
        Case{R"({"o\u0070":"caught_up","head":7})", "CaughtUp { head: 7 }"},
        Case{R"( {"op":"caught_up","head":18446744073709551615} )" "\n",
             "CaughtUp { head: 18446744073709551615 }"},
        Case{R"({"t":-1,"anchor":2,"op":"pong"})", "Pong { t: -1, anchor: 2 }"},
        // unknown tags
        Case{R"({"op":"Welcome"})", "Unknown"},
        Case{R"({"op":"hello","a":{"b":[1,2,{"c":"d"}]}})", "Unknown"},
        Case{R"({"op":""})", "Unknown"},
        Case{R"(["nope"])", "Unknown"},
        // errors about the text and the tag carry positions
        Case{R"({"op":5})",
             "error: invalid type: integer `5`, expected variant identifier at line 1 column 7"},
        Case{R"({"op":null})",
             "error: invalid type: null, expected variant identifier at line 1 column 10"},
        Case{R"({"op":"caught_up","op":"caught_up","head":7})",
             "error: duplicate field `op` at line 1 column 22"},
        Case{R"({"head":7})", "error: missing field `op` at line 1 column 10"},
        Case{R"({})", "error: missing field `op` at line 1 column 2"},
        Case{R"([])", "error: missing field `op` at line 1 column 2"},
        Case{"5", "error: invalid type: integer `5`, expected internally tagged enum ServerMsg "
                  "at line 1 column 1"},
        Case{"null", "error: invalid type: null, expected internally tagged enum ServerMsg at "
                     "line 1 column 4"},
        Case{"", "error: EOF while parsing a value at line 1 column 0"},
        Case{R"({"op":"caught_up","head":7} x)", "error: trailing characters at line 1 column 29"},
        Case{R"({"op":"caught_up","head":7}{})", "error: trailing characters at line 1 column 28"},
        Case{R"({"op":"nope","x":"\ud800"})",
             "error: unexpected end of hex escape at line 1 column 25"},
        Case{"{\"op\":\"nope\",\"x\":\"\xff\"}",
             "error: invalid unicode code point at line 1 column 20"},
        Case{nested(126), "CaughtUp { head: 1 }"},
        Case{nested(127), "error: recursion limit exceeded at line 1 column 158"},
        Case{R"({"op":"nope","x":)" + std::string(127, '[') + std::string(127, ']') + "}",
             "error: recursion limit exceeded at line 1 column 144"},
        // field errors carry none
        Case{R"({"op":"caught_up"})", "error: missing field `head`"},
        Case{R"({"op":"caught_up","head":7,"head":8})", "error: duplicate field `head`"},
        Case{R"({"head":7,"head":8,"op":"caught_up"})", "error: duplicate field `head`"},
        Case{R"({"op":"caught_up","head":-1})",
             "error: invalid value: integer `-1`, expected u64"},
        Case{R"({"op":"caught_up","head":7.0})",
             "error: invalid type: floating point `7.0`, expected u64"},
        Case{R"({"op":"caught_up","head":"7"})",
             "error: invalid type: string \"7\", expected u64"},
        Case{R"({"op":"pong","t":9223372036854775808,"anchor":0})",
             "error: invalid value: integer `9223372036854775808`, expected i64"},
        // defaults
        Case{R"({"op":"events","events":[]})", "Events { events: [], backfill: false }"},
        Case{R"({"op":"events","events":[{"n":1},]})",
             "error: trailing comma at line 1 column 34"},
        Case{R"({"op":"events","events":[],"backfill":null})",
             "error: invalid type: null, expected a boolean"},
        Case{R"({"op":"receipts"})", "Receipts { delivered: {}, read: [] }"},
        Case{R"({"op":"receipts","delivered":{"p1":4,"p1":9},"read":[["c1","p1",3]]})",
             R"(Receipts { delivered: {"p1": 9}, read: [("c1", "p1", 3)] })"},
        Case{R"({"op":"receipts","read":[["c1","p1"]]})",
             "error: invalid length 2, expected a tuple of size 3"},
        Case{R"({"op":"receipts","read":[["c1","p1",3,4]]})",
             "error: invalid length 4, expected 3 elements in sequence"},
        Case{R"({"op":"receipts","read":[5]})",
             "error: invalid type: integer `5`, expected a tuple of size 3"},
        Case{R"({"op":"rename_ai_result","person":"p1"})",
             R"(RenameAiResult { person: "p1", error: None })"},
        Case{R"({"op":"rename_ai_result","person":"p1","error":null})",
             R"(RenameAiResult { person: "p1", error: None })"},
        Case{R"({"op":"remove_person_result","person":"p1","error":"x"})",
             R"(RemovePersonResult { person: "p1", error: Some("x") })"},
        Case{R"({"op":"rename_ai_result","person":"p1","error":5})",
             "error: invalid type: integer `5`, expected a string"},
        Case{R"({"op":"rename_ai_result","person":"p1","error":null,"error":null})",
             "error: duplicate field `error`"},
        Case{R"({"op":"welcome","space":)" + kSpace + R"(,"directory":)" + kDir +
                 R"(,"person":"p1","last_seq":0,"head":3})",
             R"(Welcome { space: SpaceInfo { id: "s1", name: "Acme", space_key: "aa", )"
             R"(anchor_key: "bb", created: 5 }, directory: SignedDirectory { body: Directory )"
             R"({ space: "s1", version: 2, persons: [], devices: [], settings: SpaceSettings )"
             R"({ ai_default: All, read_receipts: false, ai_engine: "" } }, sig: "ab" }, )"
             R"(person: "p1", last_seq: 0, head: 3, host: "", caps: [] })"},
        Case{R"({"op":"welcome","host":null,"space":)" + kSpace + R"(,"directory":)" + kDir +
                 R"(,"person":"p1","last_seq":0,"head":3})",
             "error: invalid type: null, expected a string"},
        Case{R"({"op":"welcome","space":)" + kSpace + R"(,"directory":)" + kDir +
                 R"(,"person":"p1","last_seq":0})",
             "error: missing field `head`"},
        // array form
        Case{R"(["caught_up",7])", "CaughtUp { head: 7 }"},
        Case{R"(["caught_up"])",
             "error: invalid length 0, expected struct variant ServerMsg::CaughtUp with 1 element"},
        Case{R"(["caught_up",7,8])", "error: invalid length 2, expected 1 element in sequence"},
        Case{R"(["pong",1])",
             "error: invalid length 1, expected struct variant ServerMsg::Pong with 2 elements"},
        Case{R"(["pong",1,2,3])", "error: invalid length 3, expected 2 elements in sequence"},
        Case{R"(["events",[]])", "Events { events: [], backfill: false }"},
        Case{R"(["receipts"])", "Receipts { delivered: {}, read: [] }"},
        Case{R"(["nope",1])", "error: invalid length 1, expected 0 elements in sequence"},
        Case{R"([5])",
             "error: invalid type: integer `5`, expected variant identifier at line 1 column 2"},
        // secrets and pictures show their size only
        Case{R"({"op":"invite_code","code":"12345678","expires":5})",
             "InviteCode { code: <8 bytes>, expires: 5 }"},
        Case{R"({"op":"pair_spake","spake":"c2VjcmV0"})", "PairSpake { spake: <8 bytes> }"},
        Case{R"({"op":"avatars","avatars":{"body":{"space":"s1","version":1,"items":[)"
             R"({"person":"p1","mime":"image/png","data":"aGVsbG8","updated":2}]},"sig":"ab"}})",
             R"(Avatars { avatars: SignedAvatars { body: AvatarSet { space: "s1", version: 1, )"
             R"(items: [Avatar { person: "p1", mime: "image/png", data: <7 bytes>, )"
             R"(updated: 2 }] }, sig: "ab" } })"}));

// Events whose tag comes first are read in one pass; what it accepts, refuses and reports
// must be what the two passes give the same message with the tag last.
std::string events_with(const std::string& extra_ev, const std::string& extra_msg = "") {
  // One events message holding a single stored event. extra_ev is spliced into the event object
  // just after its sig member, and extra_msg into the message after the events array, before the
  // closing brace.
  return R"({"op":"events","events":[{"n":1,"at":5,"ev":{"v":1,"channel":"c1","author":"aa",)"
         R"("person":"p1","seq":1,"ts":2,"kind":"msg","body":null,"enc":{"epoch":1,"ct":"Q"},)"
         R"("sig":"55")" + extra_ev + "}}]" + extra_msg + "}";
}

// Moves the tag to the end of the message. For example, {"op":"events","events":[]} becomes
// {"events":[],"op":"events"}. The body must contain the exact text "op":"events", followed by a
// comma, for the erase to find.
std::string tag_last(const std::string& body) {
  const std::string tag = R"("op":"events",)";
  std::string out = body;
  out.erase(out.find(tag), tag.size());
  // Inserting at size() - 1 places the tag just before the final character, which must be the
  // message's closing brace.
  out.insert(out.size() - 1, R"(,"op":"events")");
  return out;
}

// Replaces only the first occurrence. In events_with bodies the first "c1" is the channel value.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  return s.replace(s.find(from), from.size(), to);
}

// The debug text of events_with(""). Rows whose inputs differ only in forms the reader must treat
// alike expect this same text.
const std::string kOneEvent =
    R"(Events { events: [Stored { n: 1, at: 5, ev: Event { v: 1, channel: "c1", )"
    R"(author: "aa", person: "p1", seq: 1, ts: 2, kind: Msg, body: null, enc: )"
    R"(Some(Enc { epoch: 1, ct: "Q" }), sig: "55" } }], backfill: false })";

class ServerMsgEventsTest : public ::testing::TestWithParam<Case> {};

// Moving the tag changes where each error lies in the text, so the two forms are compared by value
// or by error message. The exact outcome, positions included, is checked only for the tag-first
// body.
TEST_P(ServerMsgEventsTest, TagFirstReadsAsTagLast) {
  const std::string& body = GetParam().body;
  auto first = ServerMsg::from_slice(bytes(body));
  auto last = ServerMsg::from_slice(bytes(tag_last(body)));
  // ASSERT stops the test here, so the dereferences and error() calls below only run when both
  // reads agree on success or failure.
  ASSERT_EQ(first.has_value(), last.has_value()) << body;
  if (first) {
    EXPECT_EQ(*first, *last);
  } else {
    EXPECT_EQ(first.error().message(), last.error().message());
  }
  EXPECT_EQ(outcome<ServerMsg>(body), GetParam().want);
}

// Depth is counted from the message's own level. In the extra_ev row, the message object, the
// events array, the stored object and the ev object are four levels; 124 more arrays reach 128. In
// the extra_msg row, 1 + 127 also reaches 128, so both fail the same way nested(127) does. The
// buffered-only rows show that a kind given as {"msg":{}} or {"msg":null}, unicode escapes, and
// extra whitespace all read as kOneEvent.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerMsgEventsTest,
    ::testing::Values(
        Case{events_with(""), kOneEvent},
        Case{events_with("", R"(,"backfill":true)"),
             replaced(kOneEvent, "backfill: false", "backfill: true")},
        // what is dropped is still checked whole
        Case{events_with(R"(,"x":"\ud800")"),
             "error: unexpected end of hex escape at line 1 column 184"},
        Case{events_with(",\"x\":\"\xff\""),
             "error: invalid unicode code point at line 1 column 179"},
        Case{events_with(R"(,"x":1e999)"), "error: number out of range at line 1 column 181"},
        Case{events_with(R"(,"x":)" + std::string(124, '[') + std::string(124, ']')),
             "error: recursion limit exceeded at line 1 column 300"},
        Case{events_with("", R"(,"x":)" + std::string(127, '[') + std::string(127, ']')),
             "error: recursion limit exceeded at line 1 column 306"},
        Case{events_with("", R"(,"op":"events")"),
             "error: duplicate field `op` at line 1 column 179"},
        Case{events_with("", ",\"backfill\":true,\"x\":[1,]"),
             "error: expected value at line 1 column 199"},
        // errors of the fields carry no position
        Case{events_with(R"(,"seq":2)"), "error: duplicate field `seq`"},
        Case{events_with("", R"(,"backfill":1)"),
             "error: invalid type: integer `1`, expected a boolean"},
        Case{R"({"op":"events","events":[{"n":1,"ev":null}]})",
             "error: invalid type: null, expected struct Event"},
        Case{replaced(events_with(""), R"("at":5,)", ""), "error: missing field `at`"},
        // what only the buffered form takes, and escapes, read alike
        Case{replaced(events_with(""), R"("kind":"msg")", R"("kind":{"msg":{}})"), kOneEvent},
        Case{replaced(events_with(""), R"("kind":"msg")", R"("kind":{"msg":null})"), kOneEvent},
        Case{replaced(events_with(""), R"("c1")", R"("\u0063\u0031")"), kOneEvent},
        Case{replaced(events_with(R"(,"x":{"y":[1,{"z":"\n"}]})"), "\"ts\":2", "\"ts\" : 2 "),
             kOneEvent}));

// pair_ok carries a secret mac. Its debug text must show only the byte count and no piece of the
// encoded input.
TEST(ServerMsgSecrets, PairOkShowsNoMac) {
  const std::string body = R"({"op":"pair_ok","space":)" + kSpace + R"(,"directory":)" + kDir +
                           R"(,"person":"p1","mac":"bWFjbWFjbWFj"})";
  const std::string text = outcome<ServerMsg>(body);
  // The size marker must appear, which shows the mac member was read rather than dropped.
  EXPECT_NE(text.find("mac: <12 bytes>"), std::string::npos) << text;
  // Searching for a fragment of the input's encoded text catches the secret appearing anywhere in
  // the output, not only after "mac:".
  EXPECT_EQ(text.find("bWFj"), std::string::npos) << text;
}

// Fixture for BlobResp. Its reader has no Unknown alternative, so unknown tags are errors.
class BlobRespTest : public ::testing::TestWithParam<Case> {};

// Every BlobResp row is compared through outcome(), the same way as the ServerMsg rows.
TEST_P(BlobRespTest, Reads) { EXPECT_EQ(outcome<BlobResp>(GetParam().body), GetParam().want); }

// With no Unknown alternative, an unknown tag fails with a positioned error naming the known tags,
// ok and err. Tags are compared exactly, so "OK" is refused. As with ServerMsg, field errors such
// as a duplicate size or a missing message carry no position.
INSTANTIATE_TEST_SUITE_P(
    Table, BlobRespTest,
    ::testing::Values(
        Case{R"({"op":"ok","size":5})", "Ok { size: 5 }"},
        Case{R"({"size":5,"op":"ok"})", "Ok { size: 5 }"},
        Case{R"({"op":"ok","size":5,"extra":[1,2]})", "Ok { size: 5 }"},
        Case{R"(["ok",7])", "Ok { size: 7 }"},
        Case{R"({"op":"err","message":"full"})", R"(Err { message: "full" })"},
        Case{R"({"op":"ok"})", "error: missing field `size`"},
        Case{R"({"size":5})", "error: missing field `op` at line 1 column 10"},
        Case{R"({"op":"OK","size":5})",
             "error: unknown variant `OK`, expected `ok` or `err` at line 1 column 10"},
        Case{R"({"op":"done"})",
             "error: unknown variant `done`, expected `ok` or `err` at line 1 column 12"},
        Case{R"({"op":1})",
             "error: invalid type: integer `1`, expected variant identifier at line 1 column 7"},
        Case{R"({"op":"ok","op":"ok","size":1})", "error: duplicate field `op` at line 1 column 15"},
        Case{R"({"op":"ok","size":1,"size":2})", "error: duplicate field `size`"},
        Case{R"({"op":"err"})", "error: missing field `message`"},
        Case{R"(["ok"])",
             "error: invalid length 0, expected struct variant BlobResp::Ok with 1 element"},
        Case{R"(["err"])",
             "error: invalid length 0, expected struct variant BlobResp::Err with 1 element"},
        Case{R"(["ok",7,8])", "error: invalid length 2, expected 1 element in sequence"},
        Case{R"({"op":"ok","size":-1})", "error: invalid value: integer `-1`, expected u64"},
        Case{R"({"op":"ok","size":1.5})",
             "error: invalid type: floating point `1.5`, expected u64"},
        Case{"null", "error: invalid type: null, expected internally tagged enum BlobResp at "
                     "line 1 column 4"},
        Case{R"({"op":"ok","size":1} 5)", "error: trailing characters at line 1 column 22"}));

}  // namespace
}  // namespace wire
