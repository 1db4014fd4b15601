// Channel records: the stored state in text form, the event bodies in value form.
#include "core/model/channel.h"

#include <string>

#include <gtest/gtest.h>

namespace model {
namespace {

// Holds the six required fields only, so reading it shows which defaults are written back.
constexpr const char* kRequired =
    R"({"id":"c1","kind":"dm","name":"n","ai_mode":"all","created_by":"p","created":1})";

struct StateCase {
  std::string input;
  std::string outcome;  // from_str then serialize, or the error
};

class ChannelStateTest : public ::testing::TestWithParam<StateCase> {};

TEST_P(ChannelStateTest, ReadsThenWrites) {
  auto s = ChannelState::from_str(GetParam().input);
  // Both branches give a string, so a row can expect either the written text or an error display.
  EXPECT_EQ(s ? s->serialize() : s.error().display(), GetParam().outcome);
}

// The writing of kRequired. Topic and members appear with their defaults, while archived and
// deleted are left out because they are false.
const std::string kDefaultsWritten =
    R"({"id":"c1","kind":"dm","name":"n","topic":"","members":[],"ai_mode":"all","created_by":"p","created":1})";

// These rows cover the stored cell. A kind given as a one-key map with null reads as the plain
// variant. An explicit false archived and the unknown key "x" vanish on writing. An array of the
// first eight fields reads like kRequired. Variant names are case-sensitive, and null or an empty
// map fails for kind. Floats and integers outside i64 fail, nulls fail for typed fields, and
// stored strings must be valid UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Table, ChannelStateTest,
    ::testing::Values(
        StateCase{kRequired, kDefaultsWritten},
        StateCase{R"({"id":"c1","kind":{"dm":null},"name":"n","ai_mode":"all","created_by":"p","created":1,"archived":false,"x":[{}]})",
                  kDefaultsWritten},
        StateCase{R"({"id":"c1","kind":"private","name":"n","topic":"t","members":["a","b"],"ai_mode":"none","created_by":"p","created":-5,"archived":true,"deleted":true})",
                  R"({"id":"c1","kind":"private","name":"n","topic":"t","members":["a","b"],"ai_mode":"none","created_by":"p","created":-5,"archived":true,"deleted":true})"},
        StateCase{R"(["c1","dm","n","",[],"all","p",1])", kDefaultsWritten},
        StateCase{R"(["c1","dm","n"])",
                  "invalid length 5, expected struct ChannelState with 10 elements at line 1 column 15"},
        StateCase{R"(["c1","dm","n","",[],"all","p",1,false,false,0])",
                  "trailing characters at line 1 column 46"},
        StateCase{R"({"id":"c1","kind":"dm","name":"n","ai_mode":"todos","created_by":"p","created":1})",
                  "unknown variant `todos`, expected one of `all`, `mentions`, `none` at line 1 column 51"},
        StateCase{R"({"id":"c1","kind":"Public"})",
                  "unknown variant `Public`, expected one of `public`, `private`, `dm` at line 1 column 26"},
        StateCase{R"({"id":"c1","kind":null})", "expected value at line 1 column 19"},
        StateCase{R"({"id":"c1","kind":{}})", "expected value at line 1 column 20"},
        StateCase{R"({"id":"c1","name":"n","ai_mode":"all","created_by":"p","created":1})",
                  "missing field `kind` at line 1 column 67"},
        StateCase{R"({"id":"c1","kind":"dm","ai_mode":"all","created_by":"p"})",
                  "missing field `name` at line 1 column 56"},
        StateCase{R"({"id":"c1","name":"n","name":"n"})", "duplicate field `name` at line 1 column 28"},
        StateCase{R"({"id":"c1","created":1.5})",
                  "invalid type: floating point `1.5`, expected i64 at line 1 column 24"},
        StateCase{R"({"id":"c1","created":9223372036854775808})",
                  "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 40"},
        StateCase{R"({"id":"c1","members":"p"})",
                  "invalid type: string \"p\", expected a sequence at line 1 column 24"},
        StateCase{R"({"id":"c1","members":["p",2]})",
                  "invalid type: integer `2`, expected a string at line 1 column 27"},
        StateCase{R"({"id":"c1","archived":null})",
                  "invalid type: null, expected a boolean at line 1 column 26"},
        StateCase{R"({"id":"c1","topic":null})",
                  "invalid type: null, expected a string at line 1 column 23"},
        // Strings of stored text are checked to be UTF-8.
        StateCase{"{\"id\":\"c1\",\"kind\":\"dm\",\"name\":\"a\xff\"}",
                  "invalid unicode code point at line 1 column 34"}));

// ---------------------------------------------------------------- bodies, from values

enum class Body { create, update, members, key_share };

// Parses the input as a value first, as an event body is read, then reads the chosen body from
// that value. It writes the body back through to_value, whose text has keys in byte order. A parse
// failure gets a "parse: " prefix.
std::string read_body(Body b, std::string_view input) {
  auto v = json::Value::from_str(input);
  if (!v) return "parse: " + v.error().display();
  auto out = [](const auto& r) -> std::string {
    return r ? r->to_value().to_string() : r.error().display();
  };
  switch (b) {
    case Body::create: return out(ChannelCreate::from_value(*v));
    case Body::update: return out(ChannelUpdate::from_value(*v));
    case Body::members: return out(ChannelMembers::from_value(*v));
    case Body::key_share: return out(KeyShare::from_value(*v));
  }
  // Reached only if b is outside the four enumerators, since the switch returns for each of them.
  return "?";
}

struct BodyCase {
  Body body;
  const char* input;
  // The whole text is compared, so the key order of the writing matters.
  const char* outcome;  // to_value's writing, or the error
};

class ChannelBodyTest : public ::testing::TestWithParam<BodyCase> {};

TEST_P(ChannelBodyTest, ReadsFromValueWritesSorted) {
  EXPECT_EQ(read_body(GetParam().body, GetParam().input), GetParam().outcome);
}

// These rows cover create bodies. Unknown keys are dropped, and topic and members are written with
// defaults. Kind and ai_mode accept a one-key map with null as well as the bare name, but the
// inner value must be null. Duplicate members are kept. A short array fails, and six elements are
// too many. Value reads carry no line or column.
INSTANTIATE_TEST_SUITE_P(
    Create, ChannelBodyTest,
    ::testing::Values(
        BodyCase{Body::create, R"({"kind":"private","name":"n","ai_mode":"none","x":1})",
                 R"({"ai_mode":"none","kind":"private","members":[],"name":"n","topic":""})"},
        BodyCase{Body::create, R"({"kind":{"private":null},"name":"n","topic":"t","members":["a","a"],"ai_mode":{"all":null}})",
                 R"({"ai_mode":"all","kind":"private","members":["a","a"],"name":"n","topic":"t"})"},
        BodyCase{Body::create, R"({"kind":"Private","name":"n","ai_mode":"all"})",
                 "unknown variant `Private`, expected one of `public`, `private`, `dm`"},
        // Keys are visited sorted: kind fails before name.
        BodyCase{Body::create, R"({"name":5,"kind":5,"ai_mode":"all"})",
                 "invalid type: integer `5`, expected string or map"},
        BodyCase{Body::create, R"({"kind":"dm","name":"n","topic":null,"ai_mode":"all"})",
                 "invalid type: null, expected a string"},
        BodyCase{Body::create, R"({"kind":"dm","name":"n"})", "missing field `ai_mode`"},
        BodyCase{Body::create, R"({"kind":{},"name":"n","ai_mode":"all"})",
                 "invalid value: map, expected map with a single key"},
        BodyCase{Body::create, R"({"kind":{"dm":{}},"name":"n","ai_mode":"all"})",
                 "invalid type: map, expected unit"},
        BodyCase{Body::create, R"(["public","n"])",
                 "invalid length 4, expected struct ChannelCreate with 5 elements"},
        BodyCase{Body::create, R"(["public","n","",[],"all",0])",
                 "invalid length 6, expected fewer elements in array"},
        BodyCase{Body::create, R"("public")",
                 "invalid type: string \"public\", expected struct ChannelCreate"}));

// These rows cover update bodies. An empty object or array sets nothing, and explicit null counts
// as absent. A set false is kept and written. Array elements map by position to name, topic,
// ai_mode, archived and deleted. Booleans must be JSON booleans, not 0 or "true".
INSTANTIATE_TEST_SUITE_P(
    Update, ChannelBodyTest,
    ::testing::Values(
        BodyCase{Body::update, R"({})", R"({})"},
        BodyCase{Body::update, R"([])", R"({})"},
        BodyCase{Body::update, R"({"name":null,"topic":null,"ai_mode":null,"archived":null,"deleted":null})", R"({})"},
        BodyCase{Body::update, R"({"archived":false})", R"({"archived":false})"},
        BodyCase{Body::update, R"([null,"t",null,true])", R"({"archived":true,"topic":"t"})"},
        BodyCase{Body::update, R"({"topic":"t","name":"n","deleted":true,"ai_mode":"mentions"})",
                 R"({"ai_mode":"mentions","deleted":true,"name":"n","topic":"t"})"},
        BodyCase{Body::update, R"({"archived":0})", "invalid type: integer `0`, expected a boolean"},
        BodyCase{Body::update, R"({"archived":"true"})",
                 "invalid type: string \"true\", expected a boolean"},
        BodyCase{Body::update, R"([null,null,null,null,null,null])",
                 "invalid length 6, expected fewer elements in array"},
        BodyCase{Body::update, "null", "invalid type: null, expected struct ChannelUpdate"}));

// These rows cover member bodies. A missing list is written empty, but one given as null fails.
// The array form takes at most add, then remove.
INSTANTIATE_TEST_SUITE_P(
    Members, ChannelBodyTest,
    ::testing::Values(
        BodyCase{Body::members, R"({"remove":["p"]})", R"({"add":[],"remove":["p"]})"},
        BodyCase{Body::members, R"([["a"]])", R"({"add":["a"],"remove":[]})"},
        BodyCase{Body::members, R"({"remove":null})", "invalid type: null, expected a sequence"},
        BodyCase{Body::members, R"({"add":[1]})", "invalid type: integer `1`, expected a string"},
        BodyCase{Body::members, R"([[],[],[]])", "invalid length 3, expected fewer elements in array"},
        BodyCase{Body::members, "null", "invalid type: null, expected struct ChannelMembers"}));

// These rows cover key shares. Device keys are written sorted. Epoch takes the whole u32 range, 0
// to 4294967295, and rejects -1 and 4294967296. Keys must be a map of strings, and unknown keys
// such as "new" are dropped.
INSTANTIATE_TEST_SUITE_P(
    Keys, ChannelBodyTest,
    ::testing::Values(
        BodyCase{Body::key_share, R"({"keys":{"b":"x","a":"y"},"epoch":0})",
                 R"({"epoch":0,"keys":{"a":"y","b":"x"}})"},
        // A device key given twice keeps its later entry.
        BodyCase{Body::key_share, R"({"epoch":4294967295,"keys":{"d":"1","d":"2=="},"new":1})",
                 R"({"epoch":4294967295,"keys":{"d":"2=="}})"},
        BodyCase{Body::key_share, R"([3,{}])", R"({"epoch":3,"keys":{}})"},
        BodyCase{Body::key_share, R"({"epoch":1})", "missing field `keys`"},
        BodyCase{Body::key_share, R"({"epoch":-1,"keys":{}})",
                 "invalid value: integer `-1`, expected u32"},
        BodyCase{Body::key_share, R"({"epoch":4294967296,"keys":{}})",
                 "invalid value: integer `4294967296`, expected u32"},
        BodyCase{Body::key_share, R"({"epoch":1,"keys":[]})",
                 "invalid type: sequence, expected a map"},
        BodyCase{Body::key_share, R"({"epoch":1,"keys":{"d":1}})",
                 "invalid type: integer `1`, expected a string"},
        BodyCase{Body::key_share, R"([1])", "invalid length 1, expected struct KeyShare with 2 elements"},
        BodyCase{Body::key_share, "5", "invalid type: integer `5`, expected struct KeyShare"}));

// Built records must read back equal from their own to_value. This includes an update whose only
// set member is deleted=false, which has to stay set rather than fall back to unset. diag writes
// variants capitalised and strings quoted.
TEST(ChannelBodiesTest, BuiltBodiesReadBackEqual) {
  ChannelCreate c{ChannelType::dm, "n", "", {"p1", "p2"}, AiMode::mentions};
  EXPECT_EQ(*ChannelCreate::from_value(c.to_value()), c);
  ChannelUpdate u;
  u.deleted = false;
  EXPECT_EQ(u.to_value().to_string(), R"({"deleted":false})");
  EXPECT_EQ(*ChannelUpdate::from_value(u.to_value()), u);
  ChannelMembers m{{}, {"p"}};
  EXPECT_EQ(*ChannelMembers::from_value(m.to_value()), m);
  KeyShare k{0, {{"b", "x"}, {"a", "y"}}};
  EXPECT_EQ(*KeyShare::from_value(k.to_value()), k);
  EXPECT_EQ(c.diag(),
            R"(ChannelCreate { kind: Dm, name: "n", topic: "", members: ["p1", "p2"], ai_mode: Mentions })");
}

}  // namespace
}  // namespace model
