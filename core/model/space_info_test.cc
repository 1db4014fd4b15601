/*
 * Checks how SpaceInfo is read from text, bytes, value trees, content views and a reader's cursor.
 * Also checks its three writings and the exact error texts and positions it gives for bad input.
 */
#include "core/model/space_info.h"

#include <gtest/gtest.h>

namespace model {
namespace {

// A complete record, used to compare every reading form.
constexpr const char* kFull =
    R"({"id":"s1","name":"Acme","space_key":"ab","anchor_key":"cd","created":1700000000000})";

// Field order in the input does not matter, the unknown logo member is skipped, and a negative
// created is accepted. serialize follows declaration order, while to_value sorts the keys.
TEST(SpaceInfoTest, ReadsAnyOrderAndWritesDeclaredOrder) {
  auto s = SpaceInfo::from_str(
      R"({"created":-1,"logo":{"png":"..."},"anchor_key":"cd","space_key":"ab","name":"Acme","id":"s1"})");
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->created, -1);
  EXPECT_EQ(s->serialize(),
            R"({"id":"s1","name":"Acme","space_key":"ab","anchor_key":"cd","created":-1})");
  EXPECT_EQ(s->to_value().to_string(),
            R"({"anchor_key":"cd","created":-1,"id":"s1","name":"Acme","space_key":"ab"})");
  EXPECT_EQ(s->diag(),
            R"(SpaceInfo { id: "s1", name: "Acme", space_key: "ab", anchor_key: "cd", created: -1 })");
}

// All four readers must give the same record, and both writings must read back to it.
TEST(SpaceInfoTest, EveryFormReadsTheSameRecord) {
  auto text = SpaceInfo::from_str(kFull);
  ASSERT_TRUE(text);
  std::string_view full(kFull);
  auto bytes = SpaceInfo::from_slice({reinterpret_cast<const std::uint8_t*>(full.data()), full.size()});
  auto value = json::Value::from_str(kFull);
  auto content = json::Content::from_str(kFull);
  ASSERT_TRUE(bytes && value && content);
  EXPECT_EQ(*SpaceInfo::from_value(*value), *text);
  EXPECT_EQ(*SpaceInfo::from_content(content->view()), *text);
  EXPECT_EQ(*bytes, *text);
  // Written and read again, it is the same record.
  EXPECT_EQ(*SpaceInfo::from_str(text->serialize()), *text);
  EXPECT_EQ(*SpaceInfo::from_value(text->to_value()), *text);
}

TEST(SpaceInfoTest, ReadsAtAReadersCursor) {
  // The inner array fills the five fields by position, so its fourth element becomes anchor_key.
  json::Reader r(std::string_view(R"([["s","n","k","a",1], 2])"));
  r.eat();
  auto s = SpaceInfo::visit_str(r);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->anchor_key, "a");
}

// An input text and the exact error display it must give.
struct BadCase {
  const char* input;
  const char* error;
};

class SpaceInfoErrorTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(SpaceInfoErrorTest, RefusesWithTheSharedTexts) {
  EXPECT_EQ(SpaceInfo::from_str(GetParam().input).error().display(), GetParam().error);
}

// Each error names the field or type, plus the line and column where reading stopped; a missing
// field is reported at the closing brace. An array of four is refused for a five-field record, and
// 9223372036854775808 is one past the largest i64. A syntax error inside an unknown member still
// fails the whole record.
INSTANTIATE_TEST_SUITE_P(
    Table, SpaceInfoErrorTest,
    ::testing::Values(
        BadCase{R"({"id":"a"})", "missing field `name` at line 1 column 10"},
        BadCase{R"({"id":"a","name":"b","space_key":"c","anchor_key":"d"})",
                "missing field `created` at line 1 column 54"},
        BadCase{R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
        BadCase{R"(["a","b","c","d"])",
                "invalid length 4, expected struct SpaceInfo with 5 elements at line 1 column 17"},
        BadCase{R"(["a","b","c","d",5,6])", "trailing characters at line 1 column 20"},
        BadCase{R"({"id":"a","name":"b","space_key":"c","anchor_key":"d","created":1.5})",
                "invalid type: floating point `1.5`, expected i64 at line 1 column 67"},
        BadCase{R"({"id":"a","name":"b","space_key":"c","anchor_key":"d","created":9223372036854775808})",
                "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 83"},
        BadCase{R"({"id":"a","name":null})", "invalid type: null, expected a string at line 1 column 21"},
        BadCase{R"({"\u0069d":"a","x":[1,,2]})", "expected value at line 1 column 23"},
        BadCase{"null", "invalid type: null, expected struct SpaceInfo at line 1 column 4"},
        BadCase{"", "EOF while parsing a value at line 1 column 0"}));

// Trees carry no positions, so errors from from_value and from_content have no line or column.
TEST(SpaceInfoTest, TreeFormsReportWithoutPosition) {
  auto v = json::Value::from_str(R"({"id":"a"})");
  EXPECT_EQ(SpaceInfo::from_value(*v).error().display(), "missing field `name`");
  auto c = json::Content::from_str(R"({"id":"a","id":"b"})");
  EXPECT_EQ(SpaceInfo::from_content(c->view()).error().display(), "duplicate field `id`");
  // The sorted tree keeps only the last "id", so it misses `name` instead.
  auto dup = json::Value::from_str(R"({"id":"a","id":"b"})");
  EXPECT_EQ(SpaceInfo::from_value(*dup).error().display(), "missing field `name`");
}

}  // namespace
}  // namespace model
