// The record engine: one declaration, every form. A small record holds one field of each kind
// and absent rule, so each rule is pinned once in text, value and buffered form.
#include "base/json/record.h"

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/content.h"
#include "base/json/readers.h"

namespace json {
namespace {

// `revoked` defaults to false, so both [["k",true]] and {"key":"k"} read.
struct Inner {
  std::string key;
  bool revoked = false;

  static constexpr std::string_view kJsonName = "Inner";
  static constexpr auto json_fields() {
    return std::tuple{required("key", &Inner::key),
                      defaulted("revoked", &Inner::revoked, [] { return false; })};
  }
};

// There is one field per rule: a required text and u8, an optional note written only when set, and
// a required list of records. It also has a map defaulted to empty and left out when empty, a text
// defaulted to "motor", and a secret token.
struct Probe {
  std::string name;
  std::uint8_t color = 0;
  std::optional<std::string> note;
  std::vector<Inner> items;
  std::map<std::string, std::vector<std::string>> tags;
  std::string engine;
  std::string token;

  static constexpr std::string_view kJsonName = "Probe";
  static constexpr auto json_fields() {
    return std::tuple{
        required("name", &Probe::name),
        required("color", &Probe::color),
        optional("note", &Probe::note).omit_when([](const std::optional<std::string>& n) {
          return !n;
        }),
        required("items", &Probe::items),
        defaulted("tags", &Probe::tags, [] { return std::map<std::string, std::vector<std::string>>{}; })
            .omit_if_empty(),
        defaulted("engine", &Probe::engine, [] { return std::string("motor"); }),
        defaulted("token", &Probe::token, [] { return std::string(); }).as_secret(),
    };
  }
};

enum class Form { text, value, content };

// For the value and buffered forms the input is first parsed as a whole. A parse error there comes
// back with its position, which is why "[\"n\"]x" keeps "at line" in those columns.
base::Result<Probe> read(std::string_view input, Form form) {
  switch (form) {
    case Form::text:
      return from_str<Probe>(input);
    case Form::value: {
      auto v = Value::from_str(input);
      if (!v) return base::fail(v.error());
      return from_value<Probe>(*v);
    }
    case Form::content: {
      auto c = Content::from_str(input);
      if (!c) return base::fail(c.error());
      return from_content<Probe>(c->view());
    }
  }
  return base::fail(base::Error("?"));
}

// The empty-string fallbacks are resolved in the test body, not here.
struct RecordCase {
  std::string input;
  std::string text;     // the outcome in the text form: the writing, or the error
  std::string value;    // in the value form ("" = same as text without the position)
  std::string content;  // in the buffered form ("" = same as value)
};

// Success and failure are compared as one string: the serialized record, where defaults and
// omissions show, or the error's display text.
std::string outcome(const base::Result<Probe>& r) {
  return r ? serialize(*r) : r.error().display();
}

// Only the text form carries positions, so everything from " at line " on is cut.
std::string without_position(const std::string& s) {
  auto at = s.find(" at line ");
  return at == std::string::npos ? s : s.substr(0, at);
}

class RecordFormsTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordFormsTest, ReadsAlikeInEveryForm) {
  const RecordCase& c = GetParam();
  const std::string value = c.value.empty() ? without_position(c.text) : c.value;
  const std::string content = c.content.empty() ? value : c.content;
  EXPECT_EQ(outcome(read(c.input, Form::text)), c.text) << c.input;
  EXPECT_EQ(outcome(read(c.input, Form::value)), value) << c.input;
  EXPECT_EQ(outcome(read(c.input, Form::content)), content) << c.input;
}

// This is the writing of a minimal record. note and tags are left out by their predicates, while
// engine and token are written with their defaults.
const char* kMinimal = R"({"name":"n","color":1,"items":[],"engine":"motor","token":""})";

// `["n",1]` holds two elements. The third field, note, is optional rather than defaulted, so the
// read fails with length 2 against seven fields, reported at the closing bracket, column 7.
// `{"color":1}` fails only after its brace, column 11, because absent fields are resolved once the
// object ends. With a repeated `name`, the value tree holds a single key and so reports the absent
// `color`, while the buffered form sees both.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordFormsTest,
    ::testing::Values(
        // Object form: any order, unknown keys skipped, defaults only for absent keys.
        RecordCase{R"({"items":[],"x":{"deep":[1,{"y":null}]},"color":1,"name":"n"})", kMinimal},
        RecordCase{R"({"name":"n","color":1,"items":[{"key":"k"}],"note":"hi","tags":{"a":["b"]}})",
                   R"({"name":"n","color":1,"note":"hi","items":[{"key":"k","revoked":false}],"tags":{"a":["b"]},"engine":"motor","token":""})"},
        RecordCase{R"({"name":"n","color":1,"items":[],"note":null})", kMinimal},
        // Array form: fields in order, defaults for the missing tail.
        RecordCase{R"(["n",1,null,[["k",true]]])",
                   R"({"name":"n","color":1,"items":[{"key":"k","revoked":true}],"engine":"motor","token":""})"},
        RecordCase{R"(["n",1])",
                   "invalid length 2, expected struct Probe with 7 elements at line 1 column 7"},
        RecordCase{R"(["n",1,null,[],{},"e","t","extra"])",
                   "trailing characters at line 1 column 27",
                   "invalid length 8, expected fewer elements in array",
                   "invalid length 8, expected 7 elements in sequence"},
        RecordCase{R"(["n",1,null,[],{},"e","t",])", "trailing comma at line 1 column 27",
                   "trailing comma at line 1 column 27"},
        // Absent and repeated keys.
        RecordCase{R"({"color":1})", "missing field `name` at line 1 column 11"},
        RecordCase{R"({"name":"n","color":1,"items":[] })",
                   R"({"name":"n","color":1,"items":[],"engine":"motor","token":""})"},
        RecordCase{R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18",
                   "missing field `color`", "duplicate field `name`"},
        // Kinds and ranges.
        RecordCase{R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
        RecordCase{R"({"name":"n","color":256})",
                   "invalid value: integer `256`, expected u8 at line 1 column 23"},
        RecordCase{R"({"name":"n","color":-1})",
                   "invalid value: integer `-1`, expected u8 at line 1 column 22"},
        RecordCase{R"({"name":"n","color":1.0})",
                   "invalid type: floating point `1.0`, expected u8 at line 1 column 23"},
        RecordCase{R"({"name":"n","color":"1"})",
                   "invalid type: string \"1\", expected u8 at line 1 column 23"},
        RecordCase{R"({"name":"n","color":1,"items":{}})",
                   "invalid type: map, expected a sequence at line 1 column 30"},
        RecordCase{R"({"name":"n","color":1,"items":[{"revoked":true}]})",
                   "missing field `key` at line 1 column 47"},
        RecordCase{R"({"name":"n","color":1,"items":[],"engine":null})",
                   "invalid type: null, expected a string at line 1 column 46"},
        RecordCase{R"({"name":"n","color":1,"items":[],"tags":{"a":[true]}})",
                   "invalid type: boolean `true`, expected a string at line 1 column 50"},
        RecordCase{R"({"name":"n","color":1,"items":[7]})",
                   "invalid type: integer `7`, expected struct Inner at line 1 column 32"},
        // A short array is reported before anything after it is looked at.
        RecordCase{"[\"n\"]x", "invalid length 1, expected struct Probe with 7 elements at line 1 column 5",
                   "trailing characters at line 1 column 6"},
        RecordCase{"5", "invalid type: integer `5`, expected struct Probe at line 1 column 1"},
        RecordCase{"\"s\"", "invalid type: string \"s\", expected struct Probe at line 1 column 3"}));

// The malformed unknown value fails at its second comma, column 9.
TEST(RecordTest, UnknownMembersMustStillBeWellFormed) {
  EXPECT_EQ(from_str<Probe>(R"({"x":[1,,2],"name":"n"})").error().display(),
            "expected value at line 1 column 9");
  // A skipped value may nest beyond the limit.
  std::string deep = std::string(300, '[') + std::string(300, ']');
  // Skipped members are not counted toward the nesting limit, so 300 levels pass here even though
  // 128 fail when read.
  auto ok = from_str<Probe>(R"({"x":)" + deep + R"(,"name":"n","color":1,"items":[]})");
  EXPECT_TRUE(ok) << ok.error().display();
}

// Only strings that are read get checked. The same byte inside an unknown member's value passes,
// since skipping does not check code points.
TEST(RecordTest, TextStringsAreCheckedAsUtf8) {
  // A stored text column may hold any bytes: a bad byte in a read string is refused.
  EXPECT_EQ(from_str<Probe>("{\"name\":\"\xff\",\"color\":1,\"items\":[]}").error().display(),
            "invalid unicode code point at line 1 column 11");
  EXPECT_TRUE(from_str<Probe>("{\"x\":\"\xff\",\"name\":\"n\",\"color\":1,\"items\":[]}"));
}

// to_value leaves out note and tags just as serialize does, but its text lists keys sorted rather
// than in field order. diag_text shows every field whatever omit says, and shows the secret only
// by its length: "abcd" becomes <4 bytes>.
TEST(RecordTest, ToValueSortsAndDiagHidesSecrets) {
  auto p = from_str<Probe>(R"({"name":"n\"q","color":3,"items":[{"key":"k"}],"token":"abcd"})");
  ASSERT_TRUE(p);
  EXPECT_EQ(to_value(*p).to_string(),
            R"({"color":3,"engine":"motor","items":[{"key":"k","revoked":false}],"name":"n\"q","token":"abcd"})");
  EXPECT_EQ(diag_text(*p),
            "Probe { name: \"n\\\"q\", color: 3, note: None, items: [Inner { key: \"k\", revoked: "
            "false }], tags: {}, engine: \"motor\", token: <4 bytes> }");
  p->note = "x";
  p->tags["a"] = {"b", "c"};
  // diag_text and serialize_indented also take plain kinds; indentation is two spaces per level.
  EXPECT_EQ(diag_text(p->tags), "{\"a\": [\"b\", \"c\"]}");
  EXPECT_EQ(diag_text(p->note), "Some(\"x\")");
  EXPECT_EQ(serialize_indented(p->items), "[\n  {\n    \"key\": \"k\",\n    \"revoked\": false\n  }\n]");
}

TEST(ReadersTest, ContentListsFlagsAndTriples) {
  auto c = Content::from_str(R"([["c","p",5],["d","q",0]])");
  ASSERT_TRUE(c);
  auto triples = content::read_seq_h(c->view());
  ASSERT_TRUE(triples);
  EXPECT_EQ(triples->at(0), (ReadTriple{"c", "p", 5}));

  struct Bad { const char* input; const char* error; };
  // Too few elements name the tuple, too many name the expected sequence length, and u64 refuses
  // -1.
  for (const Bad& b : {Bad{R"([["c","p"]])", "invalid length 2, expected a tuple of size 3"},
                       Bad{R"([["c","p",1,2]])", "invalid length 4, expected 3 elements in sequence"},
                       Bad{R"([5])", "invalid type: integer `5`, expected a tuple of size 3"},
                       Bad{R"([["c","p",-1]])", "invalid value: integer `-1`, expected u64"}}) {
    auto bad = Content::from_str(b.input);
    ASSERT_TRUE(bad);
    EXPECT_EQ(content::read_seq_h(bad->view()).error().display(), b.error) << b.input;
  }
  auto flag = Content::from_str("1");
  EXPECT_EQ(content::read_bool(flag->view()).error().display(),
            "invalid type: integer `1`, expected a boolean");
  auto strings = Content::from_str(R"(["a",null])");
  EXPECT_EQ(content::read_string_list(strings->view()).error().display(),
            "invalid type: null, expected a string");
  auto v = Value::from_str(R"({"a":1})");
  EXPECT_EQ(value::read_text_list(ValueView(*v)).error().display(),
            "invalid type: map, expected a sequence");
  // Text-form triples: a short array is reported after its closing bracket.
  EXPECT_EQ((from_str<ReadTriple>(R"(["c","p"])").error().display()),
            "invalid length 2, expected a tuple of size 3 at line 1 column 9");
}

// The reader stops after the value, so the trailing space is left unread. Both "b" members stay in
// their received order.
TEST(ReadersTest, RetainedValueKeepsOrderAndRepeats) {
  Reader r(std::string_view(R"({"b":1,"a":2,"b":{"z":1,"y":2}} )"));
  auto v = read_retained_value(r);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->to_string(), R"({"b":1,"a":2,"b":{"z":1,"y":2}})");
}

}  // namespace
}  // namespace json
