// Event, Enc, Stored and PushResult: the writing that is signed and stored, and the readers of
// the raw column (text) and of anchor messages (buffered).
#include "core/model/event.h"

#include <string>

#include <gtest/gtest.h>

namespace model {
namespace {

// Text path: reads the whole input with from_str and returns its rewriting, or the error text with
// line and column.
std::string read_text(std::string_view input) {
  auto e = Event::from_str(input);
  return e ? e->serialize() : e.error().display();
}

// Buffered path: parses into Content first, then reads the event from its view; a parse failure
// gets a prefix so it is not mistaken for a read error.
std::string read_buffered(std::string_view input) {
  auto c = json::Content::from_str(input);
  if (!c) return "parse: " + c.error().display();
  auto e = Event::visit_content(c->view());
  return e ? e->serialize() : e.error().display();
}

// The members every case shares, before `kind`.
constexpr const char* kHead = R"({"v":1,"channel":"c","author":"a","person":"p","seq":1,"ts":2,)";

// One table row: the members appended to kHead, plus the expected outcome of each path. Column
// numbers in the expected errors count from the start of kHead.
struct EventCase {
  std::string members;  // after kHead, without the closing brace
  std::string text;     // the writing or the error in the text form ("=": written as kHead+members+"}")
  std::string buffered;  // in the buffered form ("": as the text form without the position)
};

// Cuts off the " at line " suffix that text-form errors carry, because buffered errors have no
// position; text without the suffix is returned unchanged.
std::string strip_position(const std::string& s) {
  auto at = s.find(" at line ");
  return at == std::string::npos ? s : s.substr(0, at);
}

class EventReadTest : public ::testing::TestWithParam<EventCase> {};

// Each row runs both readers on the same input, so the two must agree unless `buffered` names its
// own outcome.
TEST_P(EventReadTest, ReadsThenWritesCanonically) {
  const auto& c = GetParam();
  const std::string input = kHead + c.members + "}";
  const std::string want = c.text == "=" ? input : c.text;
  EXPECT_EQ(read_text(input), want);
  // An empty `buffered` falls back to the text outcome without its position.
  EXPECT_EQ(read_buffered(input), c.buffered.empty() ? strip_position(want) : c.buffered);
}

// Where both paths succeed, the written text shows the canonical form. An absent body is written
// as null, and a null or absent enc is left out. Members come back in fixed order with unknown
// ones dropped, and sig is kept as held. In body, the last duplicate wins and numbers are
// respelled: 1.50 becomes 1.5, 1e2 becomes 100.0 and -0 becomes -0.0. The kind {"msg":{}} row is
// the one where the paths differ: the text reader refuses a map for the unit variant, while the
// buffered reader accepts it.
INSTANTIATE_TEST_SUITE_P(
    Table, EventReadTest,
    ::testing::Values(
        EventCase{R"("kind":"msg","body":null,"enc":{"epoch":3,"ct":"QUJD"},"sig":"S")", "="},
        // enc null, or absent, is no envelope; body absent is null.
        EventCase{R"("kind":"msg","enc":null,"sig":"S")",
                  std::string(kHead) + R"("kind":"msg","body":null,"sig":"S"})"},
        // A second body or enc fails even when the first was null.
        EventCase{R"("kind":"msg","enc":null,"enc":null,"sig":"S")",
                  "duplicate field `enc` at line 1 column 91"},
        EventCase{R"("kind":"msg","body":null,"body":1,"sig":"S")",
                  "duplicate field `body` at line 1 column 93"},
        // Members in any order, unknown ones skipped whatever they hold; sig and author kept
        // exactly as held, not re-cased.
        EventCase{R"("sig":"AbCd","x":{"y":[1,{"z":null}]},"kind":"reaction","body":"t")",
                  std::string(kHead) + R"("kind":"reaction","body":"t","sig":"AbCd"})"},
        // body: sorted at every depth, last duplicate wins, arrays kept, numbers canonical.
        EventCase{R"("kind":"channel.update","body":{"topic":"t","name":"a","name":"b","ab":[3,1,{"b":1.50,"a":1e2,"":-0}],"a":-7},"sig":"S")",
                  std::string(kHead) +
                      R"("kind":"channel.update","body":{"a":-7,"ab":[3,1,{"":-0.0,"a":100.0,"b":1.5}],"name":"b","topic":"t"},"sig":"S"})"},
        EventCase{R"("kind":"msg","body":"\/\u00e9\u007f","sig":"S")",
                  std::string(kHead) + "\"kind\":\"msg\",\"body\":\"/\xc3\xa9\x7f\",\"sig\":\"S\"}"},
        EventCase{R"("kind":{"msg":null},"sig":"S")",
                  std::string(kHead) + R"("kind":"msg","body":null,"sig":"S"})"},
        EventCase{R"("kind":{"msg":{}},"sig":"S")",
                  "invalid type: map, expected unit at line 1 column 76",
                  std::string(kHead) + R"("kind":"msg","body":null,"sig":"S"})"},
        EventCase{R"("kind":"Msg","sig":"S")",
                  "unknown variant `Msg`, expected one of `channel.create`, `channel.update`, "
                  "`channel.members`, `key.share`, `msg`, `msg.edit`, `msg.delete`, `reaction` at "
                  "line 1 column 74"},
        EventCase{R"("kind":"msg")", "missing field `sig` at line 1 column 75"},
        EventCase{R"("kind":"msg","sig":"S","enc":{"ct":"x"})",
                  "missing field `epoch` at line 1 column 101"},
        EventCase{R"("kind":"msg","sig":"S","enc":{"epoch":4294967296,"ct":"x"})",
                  "invalid value: integer `4294967296`, expected u32 at line 1 column 110"},
        EventCase{R"("kind":"msg","sig":"S","enc":{"epoch":1,"ct":null})",
                  "invalid type: null, expected a string at line 1 column 111"},
        EventCase{R"("kind":"msg","sig":"S","enc":[1])",
                  "invalid length 1, expected struct Enc with 2 elements at line 1 column 94"},
        EventCase{R"("kind":"msg","sig":"S","enc":5)",
                  "invalid type: integer `5`, expected struct Enc at line 1 column 92"}));

// A complete or truncated event text, and either "ok" or the full error with its position.
struct IntegerCase {
  const char* input;  // a whole event text
  const char* outcome;  // "ok" or the error
};

class EventIntegerTest : public ::testing::TestWithParam<IntegerCase> {};

// The first bad member ends the read, so the short inputs need nothing after the member under
// test.
TEST_P(EventIntegerTest, IntegerRanges) {
  auto e = Event::from_str(GetParam().input);
  EXPECT_EQ(e ? std::string("ok") : e.error().display(), GetParam().outcome);
}

// The first two rows are accepted bounds: v up to 4294967295 and other than 1, seq up to
// 18446744073709551615, ts down to -9223372036854775808. The rest are refused: one past each
// bound, negatives for unsigned fields, floats even with a zero fraction such as 1.0, a string for
// a number, null for a string, a missing v, a second value after the event and a bare string.
INSTANTIATE_TEST_SUITE_P(
    Table, EventIntegerTest,
    ::testing::Values(
        IntegerCase{R"({"v":4294967295,"channel":"c","author":"a","person":"p","seq":18446744073709551615,"ts":-9223372036854775808,"kind":"msg","sig":"S"})", "ok"},
        IntegerCase{R"({"v":2,"channel":"c","author":"a","person":"p","seq":0,"ts":-1,"kind":"msg","sig":"S"})", "ok"},
        IntegerCase{R"({"v":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
        IntegerCase{R"({"v":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 7"},
        IntegerCase{R"({"v":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 8"},
        IntegerCase{R"({"v":1,"seq":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 15"},
        IntegerCase{R"({"v":1,"seq":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 16"},
        IntegerCase{R"({"v":1,"ts":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 15"},
        IntegerCase{R"({"v":1,"ts":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 31"},
        IntegerCase{R"({"channel":null})", "invalid type: null, expected a string at line 1 column 15"},
        IntegerCase{R"({"sig":"S"})", "missing field `v` at line 1 column 11"},
        IntegerCase{R"({"v":1,"channel":"c","author":"a","person":"p","seq":1,"ts":2,"kind":"msg","sig":"S"} {})", "trailing characters at line 1 column 87"},
        IntegerCase{"\"msg\"", "invalid type: string \"msg\", expected struct Event at line 1 column 5"}));

// Array form: the ten members in declaration order.
TEST(EventTest, ArrayFormNeedsAllTenElements) {
  // A null body and a null enc read as no body and no envelope; the record is written back in
  // object form.
  auto ten = Event::from_str(R"([1,"c","a","p",1,2,"msg",null,null,"S"])");
  ASSERT_TRUE(ten) << ten.error().display();
  EXPECT_EQ(ten->serialize(),
            R"({"v":1,"channel":"c","author":"a","person":"p","seq":1,"ts":2,"kind":"msg","body":null,"sig":"S"})");
  // Nine elements get as far as the missing sig.
  EXPECT_EQ(Event::from_str(R"([1,"c","a","p",1,2,"msg",null,null])").error().display(),
            "invalid length 9, expected struct Event with 10 elements at line 1 column 35");
  // With seven elements, body and enc are filled by their defaults, so the reported count is still
  // 9; with six, the required kind is missing and the count stays 6.
  EXPECT_EQ(Event::from_str(R"([1,"c","a","p",1,2,"msg"])").error().display(),
            "invalid length 9, expected struct Event with 10 elements at line 1 column 25");
  EXPECT_EQ(Event::from_str(R"([1,"c","a","p",1,2])").error().display(),
            "invalid length 6, expected struct Event with 10 elements at line 1 column 19");
  // The text form reads the eleventh element as trailing characters after a complete event.
  EXPECT_EQ(Event::from_str(R"([1,"c","a","p",1,2,"msg",null,null,"S",0])").error().display(),
            "trailing characters at line 1 column 40");
  // The buffered form sees the whole array at once and reports its length, 11, with no position; c
  // is dereferenced unchecked.
  auto c = json::Content::from_str(R"([1,"c","a","p",1,2,"msg",null,null,"S",0])");
  EXPECT_EQ(Event::visit_content(c->view()).error().display(),
            "invalid length 11, expected 10 elements in sequence");
}

// Round trip: the written bytes read back as an equal record that writes the same bytes again.
TEST(EventTest, WritesAndReadsBackTheSameBytes) {
  Event e;
  e.channel = "c1";
  e.author = "ab";
  e.person = "p1";
  e.seq = 3;
  e.ts = -5;
  e.kind = EventKind::channel_members;
  // remove comes before add here; the body is written sorted, so the expected text has add first.
  e.body = *json::Value::from_str(R"({"remove":[],"add":["p2"]})");
  e.sig = "5e";
  // A non-empty buffer shows that the written event follows whatever was already there.
  std::string out = "prefix:";
  e.serialize(out);  // appends
  EXPECT_EQ(out, R"(prefix:{"v":1,"channel":"c1","author":"ab","person":"p1","seq":3,"ts":-5,"kind":"channel.members","body":{"add":["p2"],"remove":[]},"sig":"5e"})");
  // Equality covers every member, body tree included, so nothing is lost or altered between
  // writing and reading.
  auto back = Event::from_str(e.serialize());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);
  EXPECT_EQ(back->serialize(), e.serialize());
  // diag shows every member, an absent enc as None, kind by its variant name and body as compact
  // JSON.
  EXPECT_EQ(e.diag(),
            R"(Event { v: 1, channel: "c1", author: "ab", person: "p1", seq: 3, ts: -5, kind: ChannelMembers, body: {"add":["p2"],"remove":[]}, enc: None, sig: "5e" })");
}

// visit_str stops right after the event's closing bracket and makes no trailing check, leaving the
// cursor before "tail".
TEST(EventTest, ReadsAtAReadersCursorLeavingWhatFollows) {
  json::Reader r(std::string_view(R"([1,"c","a","p",1,2,"msg",null,null,"S"] tail)"));
  auto e = Event::visit_str(r);
  ASSERT_TRUE(e);
  EXPECT_EQ(r.peek_nonws(), 't');
}

struct AnchorCase {
  const char* input;
  const char* outcome;  // the diagnostic text, or the error
};

// Records only anchor messages carry: read buffered, shown by their diagnostic text.
template <class T>
std::string read_anchor(const char* input) {
  // Buffered read of any record T, shown through diag so that absent optionals appear as None.
  auto c = json::Content::from_str(input);
  if (!c) return "parse: " + c.error().display();
  auto r = T::visit_content(c->view());
  return r ? r->diag() : r.error().display();
}

class StoredTest : public ::testing::TestWithParam<AnchorCase> {};
TEST_P(StoredTest, BufferedOnly) {
  EXPECT_EQ(read_anchor<Stored>(GetParam().input), GetParam().outcome);
}
// ev follows the Event rules, including the kind map accepted in buffered form; members may come
// in any order, at is required and the array form needs all three.
INSTANTIATE_TEST_SUITE_P(
    Table, StoredTest,
    ::testing::Values(
        AnchorCase{R"({"ev":{"v":1,"channel":"c","author":"a","person":"p","seq":1,"ts":2,"kind":{"msg":{}},"sig":"S"},"at":-1,"n":7})",
                   R"(Stored { n: 7, at: -1, ev: Event { v: 1, channel: "c", author: "a", person: "p", seq: 1, ts: 2, kind: Msg, body: null, enc: None, sig: "S" } })"},
        AnchorCase{R"({"n":7,"ev":[1,"c","a","p",1,2,"msg",null,null,"S"]})", "missing field `at`"},
        AnchorCase{R"({"n":7,"at":1,"ev":{"v":1,"channel":"c","author":"a","person":"p","seq":1,"ts":2,"kind":"nope","sig":"S"}})",
                   "unknown variant `nope`, expected one of `channel.create`, `channel.update`, "
                   "`channel.members`, `key.share`, `msg`, `msg.edit`, `msg.delete`, `reaction`"},
        AnchorCase{R"([7,1])", "invalid length 2, expected struct Stored with 3 elements"},
        AnchorCase{R"(null)", "invalid type: null, expected struct Stored"}));

class PushResultTest : public ::testing::TestWithParam<AnchorCase> {};
TEST_P(PushResultTest, BufferedOnly) {
  EXPECT_EQ(read_anchor<PushResult>(GetParam().input), GetParam().outcome);
}
// n and error may be absent, null or left off the end of the array form through maybe(); id stays
// required and n refuses negatives.
INSTANTIATE_TEST_SUITE_P(
    Table, PushResultTest,
    ::testing::Values(
        AnchorCase{R"({"id":"e1","n":4})", R"(PushResult { id: "e1", n: Some(4), error: None })"},
        AnchorCase{R"({"id":"e1"})", R"(PushResult { id: "e1", n: None, error: None })"},
        AnchorCase{R"({"id":"e1","n":null,"error":null})",
                   R"(PushResult { id: "e1", n: None, error: None })"},
        AnchorCase{R"({"error":"dup","id":"e1"})",
                   R"(PushResult { id: "e1", n: None, error: Some("dup") })"},
        AnchorCase{R"(["e1"])", R"(PushResult { id: "e1", n: None, error: None })"},
        AnchorCase{R"(["e1",5])", R"(PushResult { id: "e1", n: Some(5), error: None })"},
        AnchorCase{R"([])", "invalid length 0, expected struct PushResult with 3 elements"},
        AnchorCase{R"({"n":1})", "missing field `id`"},
        AnchorCase{R"({"id":"e1","n":-1})", "invalid value: integer `-1`, expected u64"}));

}  // namespace
}  // namespace model
