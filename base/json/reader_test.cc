// Syntax errors and their positions, read through the sorted tree (every syntax path of the
// reader is shared by the trees, the records and the skipper).
#include "base/json/reader.h"

#include <string>

#include <gtest/gtest.h>

#include "base/json/readers.h"
#include "base/json/value.h"

namespace json {
namespace {

// One table row: the input and the whole display text its parse must produce, position included.
struct SyntaxCase {
  std::string input;
  std::string error;
};

class SyntaxErrorTest : public ::testing::TestWithParam<SyntaxCase> {};

// Each input must fail as a Value, and its display text must end in "at line L column C". C counts
// the bytes of line L that were consumed when the error was raised, so an empty input gives column
// 0 and three spaces give column 3.
TEST_P(SyntaxErrorTest, ReportsTextAndPosition) {
  auto v = Value::from_str(GetParam().input);
  ASSERT_FALSE(v) << GetParam().input;
  EXPECT_EQ(v.error().display(), GetParam().error) << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SyntaxErrorTest,
    ::testing::Values(
        SyntaxCase{"", "EOF while parsing a value at line 1 column 0"},
        SyntaxCase{"   ", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"[1,2,]", "trailing comma at line 1 column 6"},
        SyntaxCase{"{\"a\":1,}", "trailing comma at line 1 column 8"},
        SyntaxCase{"{\n  \"a\": tru }", "expected ident at line 2 column 11"},
        SyntaxCase{"nul", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"[01]", "invalid number at line 1 column 3"},
        SyntaxCase{"-", "EOF while parsing a value at line 1 column 1"},
        SyntaxCase{"-x", "invalid number at line 1 column 2"},
        SyntaxCase{"1.", "EOF while parsing a value at line 1 column 2"},
        SyntaxCase{"1.e3", "invalid number at line 1 column 3"},
        SyntaxCase{"1e+", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"1ex", "invalid number at line 1 column 3"},
        SyntaxCase{"[1e400]", "number out of range at line 1 column 6"},
        SyntaxCase{"-1e400", "number out of range at line 1 column 6"},
        SyntaxCase{"\"a\tb\"",
                   "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                   "column 3"},
        SyntaxCase{"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        SyntaxCase{"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        SyntaxCase{"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
        SyntaxCase{"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        SyntaxCase{"\"\\u12g4\"", "invalid escape at line 1 column 7"},
        SyntaxCase{"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        SyntaxCase{"\"\\q\"", "invalid escape at line 1 column 3"},
        SyntaxCase{"\"abc", "EOF while parsing a string at line 1 column 4"},
        SyntaxCase{"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        SyntaxCase{"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
        SyntaxCase{"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
        SyntaxCase{"[1] x", "trailing characters at line 1 column 5"},
        SyntaxCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        SyntaxCase{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        SyntaxCase{"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
        SyntaxCase{"{1:2}", "key must be a string at line 1 column 2"},
        SyntaxCase{"[", "EOF while parsing a list at line 1 column 1"},
        SyntaxCase{"{", "EOF while parsing an object at line 1 column 1"},
        SyntaxCase{"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        SyntaxCase{"[,]", "expected value at line 1 column 2"},
        SyntaxCase{"\r\n\n  [x]", "expected value at line 3 column 4"},
        SyntaxCase{"\x0c" "1", "expected value at line 1 column 1"}));

// 127 nested arrays read, and the 128th bracket fails at column 128. Each object prefix `{"a":` is
// five bytes long, so the 128th brace sits at 127 × 5 + 1 = 636.
TEST(ReaderTest, NestingStopsAtTheHundredTwentyEighthLevel) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  ASSERT_TRUE(Value::from_str(ok));
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(Value::from_str(deep).error().display(),
            "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  EXPECT_EQ(Value::from_str(objects).error().display(),
            "recursion limit exceeded at line 1 column 636");
}

// The skipper neither counts depth nor decodes escapes or code points, yet it still checks the
// grammar.
TEST(ReaderTest, SkippedValuesAreCheckedButNotCountedNorDecoded) {
  // Nesting far beyond the limit, a lone surrogate and a foreign byte: all fine when skipped.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // validate takes bytes, hence the cast over the text's storage.
  EXPECT_TRUE(validate(std::span(reinterpret_cast<const std::uint8_t*>(deep.data()), deep.size())));
  for (std::string ok : {"\"\\udc00\"", "\"\xff\"", "{\"a\":[1,{\"b\":null}],\"c\":-0.5e3}"}) {
    Reader r(ok);
    EXPECT_TRUE(r.skip_value()) << ok;
    // end() succeeds only when nothing but whitespace follows the skipped value.
    EXPECT_TRUE(r.end()) << ok;
  }
  // The skipper still refuses what is not JSON, with the same texts.
  struct Bad { std::string input, error; };
  // For trailing commas the skipper's texts differ from the tree reader's. "[1,]" gives "expected
  // value" at the closing bracket, and "{\"a\":1,}" gives "key must be a string" where a key
  // should start.
  for (const Bad& b : {Bad{"[1,]", "expected value at line 1 column 4"},
                       Bad{"{\"a\":1,}", "key must be a string at line 1 column 8"},
                       Bad{"[1 2]", "expected `,` or `]` at line 1 column 4"},
                       Bad{"{\"a\" 1}", "expected `:` at line 1 column 6"},
                       Bad{"[[", "EOF while parsing a list at line 1 column 2"},
                       Bad{"\"\\x\"", "invalid escape at line 1 column 3"},
                       Bad{"[01]", "invalid number at line 1 column 3"}}) {
    Reader r(b.input);
    auto res = r.skip_value();
    ASSERT_FALSE(res) << b.input;
    EXPECT_EQ(res.error().display(), b.error);
  }
}

// eat() consumes the opening bracket, because read_seq_c starts after it. The closing bracket is
// left for end_array(), which must then succeed.
TEST(ReaderTest, ReadsTextListsAfterTheOpeningBracket) {
  Reader r(std::string_view("[\"a\",\"b\"]"));
  r.eat();
  auto list = read_seq_c(r);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(r.end_array());

  // In `["a",1]` the integer sits at column 6, which is where the type error is placed.
  Reader bad(std::string_view("[\"a\",1]"));
  bad.eat();
  EXPECT_EQ(read_seq_d(bad).error().display(),
            "invalid type: integer `1`, expected a string at line 1 column 6");
}

TEST(Utf8Test, AcceptsWellFormedAndRefusesTheRest) {
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"));
  for (std::string bad : {"\x80", "\xc3", "\xe2\x82", "\xf5\x80\x80\x80", "\xf4\x90\x80\x80",
                          "\xf0\x80\x80\x80", "\xe0\x80\x80", "\xed\xbf\xbf", "\xc1\xbf"}) {
    // PrintToString escapes the bytes, so a failing entry stays readable in the log.
    EXPECT_FALSE(is_valid_utf8(bad)) << ::testing::PrintToString(bad);
  }
}

}  // namespace
}  // namespace json
