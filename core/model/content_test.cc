// Message contents, attachments, imports, calls and shares: each read then written again, or
// the reading error.
#include "core/model/content.h"

#include <string>

#include <gtest/gtest.h>

#include "core/model/call.h"

namespace model {
namespace {

// Views the string's bytes in place without copying, so the span is valid only while `s`'s storage
// lives. Here that storage is the case's own string.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Folds success and failure into one comparable string: the record written back, or the error's
// display text. One expected `outcome` can then cover both paths.
template <class T>
std::string result_text(const base::Result<T>& r) {
  return r ? r->serialize() : r.error().display();
}

// Picks the reader by record name. `FileRef`, `Call` and `ScreenShare` go through their text
// readers, and the rest go through byte readers. An unknown name yields a string that no case
// expects, so a misspelled record fails its case.
std::string read_content(std::string_view record, std::string_view input) {
  if (record == "MsgContent") return result_text(MsgContent::from_slice(bytes_of(input)));
  if (record == "EditContent") return result_text(EditContent::from_slice(bytes_of(input)));
  if (record == "ReactionContent") return result_text(ReactionContent::from_slice(bytes_of(input)));
  if (record == "FileRef") return result_text(FileRef::from_str(input));
  if (record == "Imported") return result_text(Imported::from_slice(bytes_of(input)));
  if (record == "Call") return result_text(Call::from_str(input));
  if (record == "ScreenShare") return result_text(ScreenShare::from_str(input));
  return "no such record";
}

struct ContentCase {
  std::string record;
  std::string input;
  std::string outcome;
};

class ContentTest : public ::testing::TestWithParam<ContentCase> {};

// On a mismatch, the record and input are printed next to the two outcomes, so a failing case can
// be found among the many values.
TEST_P(ContentTest, ReadsThenWrites) {
  EXPECT_EQ(read_content(GetParam().record, GetParam().input), GetParam().outcome)
      << GetParam().record << " " << GetParam().input;
}

// The written form of an attachment read without `w`, `h` or `thumb`. The zero sizes are written
// out, and the absent thumb is not.
const std::string kFile = R"({"blob":"b","name":"n","size":1,"mime":"m","key":"k","w":0,"h":0})";

// Traced examples. `["hi"]` fills `text` by position and writes `{"text":"hi"}`. `[]` fails naming
// 8 elements, one per `MsgContent` field. `null` is accepted for optional members and dropped, but
// rejected for the defaulted `mentions` and `files`. `1.7e12` fails for the i64 `ts` even though
// it is whole. In `{"thread":"t"}`, the missing `text` is reported at column 14, the end of the
// 14-character object. Input key order does not matter: the all-members case comes back in
// declared order, with the nested `Imported.name` written as "".
INSTANTIATE_TEST_SUITE_P(
    Messages, ContentTest,
    ::testing::Values(
        ContentCase{"MsgContent", R"({"text":"hi"})", R"({"text":"hi"})"},
        ContentCase{"MsgContent", R"(["hi"])", R"({"text":"hi"})"},
        ContentCase{"MsgContent", R"([])",
             "invalid length 0, expected struct MsgContent with 8 elements at line 1 column 2"},
        ContentCase{"MsgContent", R"({"thread":"t"})", "missing field `text` at line 1 column 14"},
        ContentCase{"MsgContent",
             R"({"text":"x","thread":null,"reply_to":null,"imported":null,"screen":null,"call":null})",
             R"({"text":"x"})"},
        ContentCase{"MsgContent", R"({"text":"x","mentions":null})",
             "invalid type: null, expected a sequence at line 1 column 27"},
        ContentCase{"MsgContent", R"({"text":"x","files":null})",
             "invalid type: null, expected a sequence at line 1 column 24"},
        ContentCase{"MsgContent", R"({"text":null})",
             "invalid type: null, expected a string at line 1 column 12"},
        ContentCase{"MsgContent", R"({"text":"x","mentions":["a",null]})",
             "invalid type: null, expected a string at line 1 column 32"},
        ContentCase{"MsgContent", R"({"text":"x","text":"x"})",
             "duplicate field `text` at line 1 column 18"},
        ContentCase{"MsgContent", R"({"text":"x","thread":nul})", "expected ident at line 1 column 25"},
        ContentCase{"MsgContent", R"({"text":"x","thread":nu)",
             "EOF while parsing a value at line 1 column 23"},
        // A failure inside a nested record fails the whole body.
        ContentCase{"MsgContent", R"({"text":"x","files":[{"blob":"b"}]})",
             "missing field `name` at line 1 column 33"},
        ContentCase{"MsgContent", R"({"text":"x","call":{"id":"c","state":"live"}})",
             "missing field `device` at line 1 column 44"},
        ContentCase{"MsgContent", R"({"text":"x","imported":["s","i","a","n",1.7e12]})",
             "invalid type: floating point `1700000000000.0`, expected i64 at line 1 column 46"},
        ContentCase{"MsgContent", R"({"text":"x","files":[1]})",
             "invalid type: integer `1`, expected struct FileRef at line 1 column 22"},
        // Every member, written back in declared order.
        ContentCase{"MsgContent",
             R"({"call":{"id":"c","state":"live","device":"k"},"screen":{"id":"s","state":"live","device":"k"},"imported":{"src":"slack","id":"i","author":"a","ts":-1},"reply_to":"r","files":[["b","n",1,"m","k"]],"mentions":["@channel","p"],"thread":"t","text":"x"} )",
             R"({"text":"x","thread":"t","mentions":["@channel","p"],"files":[{"blob":"b","name":"n","size":1,"mime":"m","key":"k","w":0,"h":0}],"reply_to":"r","imported":{"src":"slack","id":"i","author":"a","name":"","ts":-1},"screen":{"id":"s","state":"live","device":"k","source":"","started":0,"ai":false,"control":false},"call":{"id":"c","state":"live","media":"","device":"k","started":0,"ai":false}})"},
        ContentCase{"MsgContent", "{\"text\":\"x\"} \n", R"({"text":"x"})"},
        ContentCase{"MsgContent", R"({"text":"x"} x)", "trailing characters at line 1 column 14"},
        ContentCase{"EditContent", R"({"target":"m","text":"t","call":null})",
             R"({"target":"m","text":"t"})"},
        ContentCase{"EditContent", R"({"text":"t"})", "missing field `target` at line 1 column 12"},
        ContentCase{"EditContent", R"(["m","t",null,["c","ended","","k"]])",
             R"({"target":"m","text":"t","call":{"id":"c","state":"ended","media":"","device":"k","started":0,"ai":false}})"},
        ContentCase{"ReactionContent", R"({"target":"m","emoji":"+1","on":false})",
             R"({"target":"m","emoji":"+1","on":false})"},
        ContentCase{"ReactionContent", R"({"target":"m","emoji":"+1"})",
             "missing field `on` at line 1 column 27"},
        ContentCase{"ReactionContent", R"({"target":"m","emoji":"+1","on":1})",
             "invalid type: integer `1`, expected a boolean at line 1 column 33"},
        ContentCase{"ReactionContent", R"({"target":"m","emoji":"+1","on":"true"})",
             "invalid type: string \"true\", expected a boolean at line 1 column 38"},
        ContentCase{"ReactionContent", R"({})", "missing field `target` at line 1 column 2"}));

// A positional attachment needs at least its 5 required slots, and up to 8. Five elements fill `w`
// and `h` with 0, and four fail. `-1` and `4294967296` (2^32, one past the u32 maximum) are out of
// range for `w` and `h`. `size` takes the full u64 maximum, and `1e3` is rejected as floating
// point. `"thumb":null` is dropped on writing. For `Imported`, the missing `ts` is reported at
// column 33, the end of the input.
INSTANTIATE_TEST_SUITE_P(
    Attachments, ContentTest,
    ::testing::Values(
        ContentCase{"FileRef", R"({"blob":"b","name":"n","size":1,"mime":"m","key":"k"})", kFile},
        ContentCase{"FileRef", R"(["b","n",1,"m","k"])", kFile},
        ContentCase{"FileRef", R"(["b","n",1,"m","k",2,3,"t"])",
             R"({"blob":"b","name":"n","size":1,"mime":"m","key":"k","w":2,"h":3,"thumb":"t"})"},
        ContentCase{"FileRef", R"(["b","n",1,"m"])",
             "invalid length 4, expected struct FileRef with 8 elements at line 1 column 15"},
        ContentCase{"FileRef", R"({"blob":"b","name":"n","size":1,"mime":"m","key":"k","w":null})",
             "invalid type: null, expected u32 at line 1 column 61"},
        ContentCase{"FileRef", R"({"blob":"b","name":"n","size":1,"mime":"m","key":"k","w":-1})",
             "invalid value: integer `-1`, expected u32 at line 1 column 59"},
        ContentCase{"FileRef", R"({"blob":"b","name":"n","size":1,"mime":"m","key":"k","h":4294967296})",
             "invalid value: integer `4294967296`, expected u32 at line 1 column 67"},
        ContentCase{"FileRef", R"({"blob":"b","name":"n","size":1.5})",
             "invalid type: floating point `1.5`, expected u64 at line 1 column 33"},
        ContentCase{"FileRef", R"({"blob":"b","name":"n","size":1e3})",
             "invalid type: floating point `1000.0`, expected u64 at line 1 column 33"},
        ContentCase{"FileRef", R"({"blob":"b","name":"n","size":18446744073709551615,"mime":"m","key":"k","thumb":null})",
             R"({"blob":"b","name":"n","size":18446744073709551615,"mime":"m","key":"k","w":0,"h":0})"},
        ContentCase{"Imported", R"({"src":"s","id":"i","author":"a"})",
             "missing field `ts` at line 1 column 33"},
        ContentCase{"Imported", R"(["src","id","auth"])",
             "invalid length 4, expected struct Imported with 5 elements at line 1 column 19"}));

// `Call` has 12 positional slots and `ScreenShare` 11. Keys match case-sensitively: `"Media":"x"`
// is ignored, and `media` stays "". An empty `addrs`, a `null` `ended` and a false `takeover` are
// omitted on writing, while `media`, `started` and `ai` are always written. `9223372036854775808`
// is 2^63, one past the i64 maximum. A bare `null` or string fails as "expected struct Call".
INSTANTIATE_TEST_SUITE_P(
    CallsAndShares, ContentTest,
    ::testing::Values(
        ContentCase{"Call", R"({"id":"c","state":"live","device":"k"})",
             R"({"id":"c","state":"live","media":"","device":"k","started":0,"ai":false})"},
        ContentCase{"ScreenShare", R"({"id":"c","state":"live","device":"k"})",
             R"({"id":"c","state":"live","device":"k","source":"","started":0,"ai":false,"control":false})"},
        ContentCase{"Call", R"({"id":"c","state":"live"})", "missing field `device` at line 1 column 25"},
        ContentCase{"Call", R"({"state":"live"})", "missing field `id` at line 1 column 16"},
        ContentCase{"Call",
             R"(["c","ringing","video","k",["a"],["r"],"tok",["p"],-1,1700000000000,true,true])",
             R"({"id":"c","state":"ringing","media":"video","device":"k","addrs":["a"],"relays":["r"],"token":"tok","ring":["p"],"started":-1,"ended":1700000000000,"takeover":true,"ai":true})"},
        ContentCase{"Call", R"({"id":"c","state":"s","device":"k","ended":null,"addrs":[],"takeover":false,"Media":"x"})",
             R"({"id":"c","state":"s","media":"","device":"k","started":0,"ai":false})"},
        ContentCase{"Call", R"({"id":"c","ended":null,"ended":null})",
             "duplicate field `ended` at line 1 column 30"},
        ContentCase{"Call", R"({"id":"c","started":null})",
             "invalid type: null, expected i64 at line 1 column 24"},
        ContentCase{"Call", R"({"id":"c","token":null})",
             "invalid type: null, expected a string at line 1 column 22"},
        ContentCase{"Call", R"({"id":"c","ring":null})",
             "invalid type: null, expected a sequence at line 1 column 21"},
        ContentCase{"Call", R"({"id":"c","ai":null})",
             "invalid type: null, expected a boolean at line 1 column 19"},
        ContentCase{"Call", R"({"id":"c","started":1.7e12})",
             "invalid type: floating point `1700000000000.0`, expected i64 at line 1 column 26"},
        ContentCase{"Call", R"({"id":"c","started":9223372036854775808})",
             "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 39"},
        ContentCase{"Call", R"({"id":"c","addrs":["a",1]})",
             "invalid type: integer `1`, expected a string at line 1 column 24"},
        ContentCase{"Call", R"(["c","live","video"])",
             "invalid length 3, expected struct Call with 12 elements at line 1 column 20"},
        ContentCase{"Call", R"([])",
             "invalid length 0, expected struct Call with 12 elements at line 1 column 2"},
        ContentCase{"Call", "null", "invalid type: null, expected struct Call at line 1 column 4"},
        ContentCase{"Call", R"("c")", "invalid type: string \"c\", expected struct Call at line 1 column 3"},
        ContentCase{"Call", R"({"id":"c","state":"s","device":"k"}x)",
             "trailing characters at line 1 column 36"},
        ContentCase{"ScreenShare", R"(["s","live","k"])",
             R"({"id":"s","state":"live","device":"k","source":"","started":0,"ai":false,"control":false})"},
        ContentCase{"ScreenShare", R"(["s","live"])",
             "invalid length 2, expected struct ScreenShare with 11 elements at line 1 column 12"},
        ContentCase{"ScreenShare",
             R"({"relays":["r"],"control":true,"ai":true,"ended":2,"started":1,"source":"x","token":"t","addrs":["a"],"device":"k","state":"live","id":"s"})",
             R"({"id":"s","state":"live","device":"k","addrs":["a"],"token":"t","source":"x","started":1,"ended":2,"ai":true,"control":true,"relays":["r"]})"}));

// The token "s3cr3t" is 6 bytes, so the diagnostics must show `token: <6 bytes>` and never the
// token text, for both `Call` and `ScreenShare`.
TEST(CallTest, TokensShowOnlyTheirLengthInDiagnostics) {
  auto c = Call::from_str(R"({"id":"c","state":"live","device":"k","token":"s3cr3t"})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->diag().find("s3cr3t"), std::string::npos);
  EXPECT_NE(c->diag().find("token: <6 bytes>"), std::string::npos) << c->diag();
  auto s = ScreenShare::from_str(R"({"id":"c","state":"live","device":"k","token":"s3cr3t"})");
  ASSERT_TRUE(s);
  EXPECT_NE(s->diag().find("token: <6 bytes>"), std::string::npos) << s->diag();
}

// Seven positional elements fill through `h`, giving size 7 and h 5 with `w` given as 0. The
// written tree sorts keys, and `thumb` is absent.
TEST(FileRefTest, ReadsFromAValueByKeysOrPosition) {
  auto by_pos = json::Value::from_str(R"(["b","n",7,"m","k",0,5])");
  ASSERT_TRUE(by_pos);
  auto f = FileRef::from_value(*by_pos);
  ASSERT_TRUE(f) << f.error().display();
  EXPECT_EQ(f->size, 7u);
  EXPECT_EQ(f->h, 5u);
  EXPECT_EQ(f->to_value().to_string(),
            R"({"blob":"b","h":5,"key":"k","mime":"m","name":"n","size":7,"w":0})");
  auto short_value = json::Value::from_str(R"(["b","n",7])");
  ASSERT_TRUE(short_value);
  EXPECT_EQ(FileRef::from_value(*short_value).error().display(),
            "invalid length 3, expected struct FileRef with 8 elements");
}

// `FileRef::read_list` accepts mixed element forms and trailing whitespace. Text that is not JSON
// fails at column 1, and an object fails as "expected a sequence".
TEST(CollectionsTest, ReadWholeTexts) {
  auto files = FileRef::read_list(R"([["b","n",1,"m","k"],{"blob":"c","name":"n","size":2,"mime":"m","key":"k"}] )");
  ASSERT_TRUE(files) << files.error().display();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[1].blob, "c");
  EXPECT_EQ(FileRef::read_list("x").error().display(), "expected value at line 1 column 1");
  EXPECT_EQ(FileRef::read_list("{}").error().display(),
            "invalid type: map, expected a sequence at line 1 column 0");

  // Duplicate entries survive in order, and a `null` element fails at column 5, just after it.
  auto list = read_string_list(R"(["a","a","@channel"])");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<std::string>{"a", "a", "@channel"}));
  EXPECT_EQ(read_string_list("[null]").error().display(),
            "invalid type: null, expected a string at line 1 column 5");

  // The map orders keys, so "a" comes first. The repeated "b" keeps `["p2"]`, the later list.
  auto map = read_string_list_map(R"({"b":["p1"],"a":[],"b":["p2"]})");
  ASSERT_TRUE(map);
  EXPECT_EQ(map->begin()->first, "a");
  EXPECT_EQ(map->at("b"), std::vector<std::string>{"p2"});
  EXPECT_EQ(read_string_list_map("[]").error().display(),
            "invalid type: sequence, expected a map at line 1 column 0");

  EXPECT_EQ(delete_body("m1").to_string(), R"({"target":"m1"})");
}

}  // namespace
}  // namespace model
