// The enumerations in their three reading forms, and their one writing.
#include "core/model/enums.h"

#include <string>

#include <gtest/gtest.h>

#include "base/json/record.h"

namespace model {
namespace {

// Reads `input` as a ChannelType (or, for the kind cases, an EventKind) in one form and gives
// the name read or the error's display text.
enum class Form { text, value, buffered };

// A failure of the value or buffered parse itself is prefixed "parse: ", so the tables can tell a
// malformed text from a refused enum.
template <class E>
std::string read_as(std::string_view input, Form form) {
  // A placeholder; every case of the switch overwrites it.
  base::Result<E> r = base::fail(base::Error("?"));
  switch (form) {
    case Form::text:
      r = json::from_str<E>(input);
      break;
    case Form::value: {
      auto v = json::Value::from_str(input);
      if (!v) return "parse: " + v.error().display();
      r = json::from_value<E>(*v);
      break;
    }
    case Form::buffered: {
      auto c = json::Content::from_str(input);
      if (!c) return "parse: " + c.error().display();
      r = json::from_content<E>(c->view());
      break;
    }
  }
  if (!r) return r.error().display();
  return std::string(name(*r));
}

// The value and buffered forms give enum errors without a position, so one text serves both
// columns.
constexpr const char* kUnknownPublic =
    "unknown variant `Public`, expected one of `public`, `private`, `dm`";
// Shared by both tree forms when an object has zero members or more than one.
constexpr const char* kSingleKey = "invalid value: map, expected map with a single key";

struct EnumCase {
  const char* input;
  const char* text;      // the outcome in the text form
  const char* value;     // in the value form
  const char* buffered;  // in the buffered form
};

class ChannelTypeFormsTest : public ::testing::TestWithParam<EnumCase> {};

// Each row runs the same input through all three forms.
TEST_P(ChannelTypeFormsTest, ReadsOrRefusesInEachForm) {
  const auto& c = GetParam();
  EXPECT_EQ(read_as<ChannelType>(c.input, Form::text), c.text);
  EXPECT_EQ(read_as<ChannelType>(c.input, Form::value), c.value);
  EXPECT_EQ(read_as<ChannelType>(c.input, Form::buffered), c.buffered);
}

// The text form reads the enum straight from the characters and stops at the first unexpected one,
// so `{}`, a second member, null, a number or an array all give "expected value" with a position.
// The tree forms first parse the whole text and then refuse its shape. Names are compared exactly,
// case and spacing included, and only the buffered form takes {} as the unit.
INSTANTIATE_TEST_SUITE_P(
    Table, ChannelTypeFormsTest,
    ::testing::Values(
        EnumCase{R"("dm")", "dm", "dm", "dm"},
        EnumCase{R"( "private" )", "private", "private", "private"},
        EnumCase{R"({"dm":null})", "dm", "dm", "dm"},
        EnumCase{R"({ "dm" : null })", "dm", "dm", "dm"},
        EnumCase{R"("Public")", "unknown variant `Public`, expected one of `public`, `private`, "
                                "`dm` at line 1 column 8",
                 kUnknownPublic, kUnknownPublic},
        EnumCase{R"(" dm")", "unknown variant ` dm`, expected one of `public`, `private`, `dm` "
                             "at line 1 column 5",
                 "unknown variant ` dm`, expected one of `public`, `private`, `dm`",
                 "unknown variant ` dm`, expected one of `public`, `private`, `dm`"},
        EnumCase{R"({"Public":null})",
                 "unknown variant `Public`, expected one of `public`, `private`, `dm` at line 1 "
                 "column 9",
                 kUnknownPublic, kUnknownPublic},
        EnumCase{R"({"dm":true})", "invalid type: boolean `true`, expected unit at line 1 column 10",
                 "invalid type: boolean `true`, expected unit",
                 "invalid type: boolean `true`, expected unit"},
        EnumCase{R"({"dm":1})", "invalid type: integer `1`, expected unit at line 1 column 7",
                 "invalid type: integer `1`, expected unit",
                 "invalid type: integer `1`, expected unit"},
        // Only anchor messages may carry {} as the unit.
        EnumCase{R"({"dm":{}})", "invalid type: map, expected unit at line 1 column 6",
                 "invalid type: map, expected unit", "dm"},
        EnumCase{R"({"dm":nul})", "expected ident at line 1 column 10",
                 "parse: expected ident at line 1 column 10",
                 "parse: expected ident at line 1 column 10"},
        EnumCase{R"({})", "expected value at line 1 column 2", kSingleKey, kSingleKey},
        EnumCase{R"({"dm":null,"public":null})", "expected value at line 1 column 10", kSingleKey,
                 kSingleKey},
        EnumCase{R"({5:null})", "key must be a string at line 1 column 2",
                 "parse: key must be a string at line 1 column 2",
                 "parse: key must be a string at line 1 column 2"},
        EnumCase{R"({"dm" null})", "expected `:` at line 1 column 7",
                 "parse: expected `:` at line 1 column 7", "parse: expected `:` at line 1 column 7"},
        EnumCase{R"({"dm":null)", "EOF while parsing an object at line 1 column 10",
                 "parse: EOF while parsing an object at line 1 column 10",
                 "parse: EOF while parsing an object at line 1 column 10"},
        EnumCase{R"({)", "EOF while parsing an object at line 1 column 1",
                 "parse: EOF while parsing an object at line 1 column 1",
                 "parse: EOF while parsing an object at line 1 column 1"},
        EnumCase{"null", "expected value at line 1 column 1",
                 "invalid type: null, expected string or map",
                 "invalid type: null, expected string or map"},
        EnumCase{"2", "expected value at line 1 column 1",
                 "invalid type: integer `2`, expected string or map",
                 "invalid type: integer `2`, expected string or map"},
        EnumCase{R"(["dm"])", "expected value at line 1 column 1",
                 "invalid type: sequence, expected string or map",
                 "invalid type: sequence, expected string or map"},
        EnumCase{"", "EOF while parsing a value at line 1 column 0",
                 "parse: EOF while parsing a value at line 1 column 0",
                 "parse: EOF while parsing a value at line 1 column 0"}));

TEST(EnumsTest, NamesInDeclaredOrder) {
  EXPECT_EQ(name(Role::admin), "admin");
  EXPECT_EQ(name(Role::ia), "ia");
  EXPECT_EQ(name(AiMode::mentions), "mentions");
  EXPECT_EQ(name(ChannelType::public_), "public");
  // The numeric value is the position in the declared order: msg_edit is sixth, so 5.
  EXPECT_EQ(static_cast<int>(EventKind::msg_edit), 5);
  EXPECT_EQ(name(EventKind::msg_edit), "msg.edit");
  // from_name matches whole names only: a prefix, a partial dotted name or a trailing space gives
  // nullopt.
  EXPECT_EQ(from_name<EventKind>("reaction"), EventKind::reaction);
  EXPECT_EQ(from_name<EventKind>("msg."), std::nullopt);
  EXPECT_EQ(from_name<EventKind>("channel"), std::nullopt);
  EXPECT_EQ(from_name<Role>("admin "), std::nullopt);
}

TEST(EnumsTest, UnknownKindListsAllEight) {
  EXPECT_EQ(read_as<EventKind>(R"("msg.Edit")", Form::text),
            "unknown variant `msg.Edit`, expected one of `channel.create`, `channel.update`, "
            "`channel.members`, `key.share`, `msg`, `msg.edit`, `msg.delete`, `reaction` at line "
            "1 column 10");
  // The {} unit that the buffered form takes for ChannelType works for EventKind too.
  EXPECT_EQ(read_as<EventKind>(R"({"msg":{}})", Form::buffered), "msg");
}

TEST(EnumsTest, WritesTheNameInEveryContext) {
  EXPECT_EQ(to_value(AiMode::mentions).to_string(), R"("mentions")");
  EXPECT_EQ(to_value(Role::member).to_string(), R"("member")");
  EXPECT_EQ(to_value(ChannelType::dm).to_string(), R"("dm")");
  // json::serialize writes the quoted JSON name; diag_text writes the variant spelling.
  EXPECT_EQ(json::serialize(EventKind::channel_members), R"("channel.members")");
  EXPECT_EQ(json::diag_text(EventKind::msg_edit), "MsgEdit");
  EXPECT_EQ(json::diag_text(Role::admin), "Admin");
}

TEST(EnumsTest, NamedEntryPoints) {
  auto all = json::Value::from_str(R"({"all":null})");
  EXPECT_EQ(*ai_mode_from_value(*all), AiMode::all);
  auto all_empty = json::Value::from_str(R"({"all":{}})");
  EXPECT_EQ(ai_mode_from_value(*all_empty).error().display(), "invalid type: map, expected unit");
  auto team = json::Value::from_str(R"("team")");
  EXPECT_EQ(channel_type_from_value(*team).error().display(),
            "unknown variant `team`, expected one of `public`, `private`, `dm`");
  // role_from_content_tag takes the buffered unit {}, which ai_mode_from_value refuses above.
  auto admin = json::Content::from_str(R"({"admin":{}})");
  EXPECT_EQ(*role_from_content_tag(admin->view()), Role::admin);
  // A second member leaves more than one key, so the single-key rule refuses it.
  auto kind = json::Content::from_str(R"({"msg":null,"x":null})");
  EXPECT_EQ(event_kind_from_content_tag(kind->view()).error().display(), kSingleKey);
}

}  // namespace
}  // namespace model
