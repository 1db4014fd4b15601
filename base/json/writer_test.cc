/*
 * Checks the JSON writer's output byte for byte: format_double's text for a table of doubles,
 * string escaping, and how keys, values and brackets are joined in compact and indented style.
 * Each Writer appends to the std::string it is given, so every test builds the expected text
 * alongside and compares the whole string at the end.
 */
#include "base/json/writer.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/json/number.h"

namespace json {
namespace {

// One row of the double table: the value and the exact text format_double must give for it.
struct DoubleCase {
  double value;
  const char* text;
};

class DoubleLayoutTest : public ::testing::TestWithParam<DoubleCase> {};

TEST_P(DoubleLayoutTest, ShortestDigitsInTheSystemLayout) {
  EXPECT_EQ(format_double(GetParam().value), GetParam().text);
}

// The rows pin where the layout switches: 1e15 is still written out with ".0" but 1e16 takes an
// exponent, and 0.00001 stays positional while 0.000001 becomes "1e-6". 12345678901234567 lies
// above 2^53, where doubles are two apart, so the stored value is 12345678901234568. NaN and
// infinities have no JSON number and come out as null.
INSTANTIATE_TEST_SUITE_P(
    Table, DoubleLayoutTest,
    ::testing::Values(DoubleCase{0.0, "0.0"}, DoubleCase{-0.0, "-0.0"}, DoubleCase{1.0, "1.0"},
                      DoubleCase{1.5, "1.5"}, DoubleCase{100.0, "100.0"},
                      DoubleCase{1e15, "1000000000000000.0"}, DoubleCase{1e16, "1e16"},
                      DoubleCase{1.5e16, "1.5e16"}, DoubleCase{1234567890123456.0,
                                                            "1234567890123456.0"},
                      DoubleCase{12345678901234567.0, "1.2345678901234568e16"},
                      DoubleCase{123456789012345678.0, "1.2345678901234568e17"},
                      DoubleCase{0.1, "0.1"}, DoubleCase{0.00001, "0.00001"},
                      DoubleCase{0.000012, "0.000012"}, DoubleCase{0.000001, "1e-6"},
                      DoubleCase{-2.5e-7, "-2.5e-7"}, DoubleCase{1e300, "1e300"},
                      DoubleCase{std::numeric_limits<double>::max(), "1.7976931348623157e308"},
                      DoubleCase{std::numeric_limits<double>::denorm_min(), "5e-324"},
                      DoubleCase{12.34, "12.34"}, DoubleCase{NAN, "null"},
                      DoubleCase{-INFINITY, "null"}));

TEST(WriterTest, EscapesOnlyWhatJsonRequires) {
  std::string out;
  append_string(out, std::string("q\"b\\/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9", 15));
  EXPECT_EQ(out, "\"q\\\"b\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\"");
}

// Keys and values with nothing to escape, or an escape at the start, after a run longer than a
// block, or as the last byte, each written after other members: the output is the byte-wise
// escaping of each.
TEST(WriterTest, EscapesLandWhereverTheyFallInKeysAndValues) {
  auto escaped = [](std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"') out += "\\\"";
      else if (c == '\\') out += "\\\\";
      else if (c == '\n') out += "\\n";
      else if (static_cast<unsigned char>(c) < 0x20) out += "\\u00" + std::string(c < 0x10 ? "0" : "1") + "0123456789abcdef"[c & 0xF];
      else out += c;
    }
    return out + "\"";
  };
  const std::string texts[] = {"",
                               "c-general",
                               "0123456789abcdef0123456789abcdef",
                               "\"quoted\" at the start",
                               "a run longer than one block, then\na newline",
                               std::string("ends in a control byte\x02", 23),
                               "ends in a backslash \\",
                               "plain \xc3\xb1 and \xe2\x82\xac, nothing to escape"};
  std::string out;
  Writer w(out);
  w.begin_object();
  std::string want = "{";
  // Every key is paired with every value, 64 members in all, so each text appears both as a key
  // and as a value, first and after other members.
  for (const auto& k : texts) {
    for (const auto& v : texts) {
      w.key(k);
      w.string(v);
      // want holds only "{" before the first member, so a comma is added from the second member
      // on.
      if (want.size() > 1) want += ',';
      want += escaped(k) + ":" + escaped(v);
    }
  }
  w.end_object();
  EXPECT_EQ(out, want + "}");
}

TEST(WriterTest, CompactAndIndentedNesting) {
  for (auto style : {Writer::Style::compact, Writer::Style::indented}) {
    std::string out;
    Writer w(out, style);
    w.begin_object();
    w.key("a");
    w.begin_array();
    w.u64(1);
    w.i64(-2);
    w.begin_object();
    w.end_object();
    w.end_array();
    w.key("b");
    w.null();
    w.end_object();
    if (style == Writer::Style::compact) {
      EXPECT_EQ(out, "{\"a\":[1,-2,{}],\"b\":null}");
    } else {
      // Indented output puts each member and element on its own line, two spaces per depth, with
      // ": " after a key; an empty object stays "{}".
      EXPECT_EQ(out, "{\n  \"a\": [\n    1,\n    -2,\n    {}\n  ],\n  \"b\": null\n}");
    }
  }
}

// Each bracket's comma state survives its nested brackets, also past the depth the writer
// keeps without allocating: [0,[1,[2,...],1],0] at 100 levels.
TEST(WriterTest, CommasAfterDeeplyNestedBrackets) {
  constexpr int kDepth = 100;
  std::string out;
  Writer w(out);
  std::string want;
  for (int i = 0; i < kDepth; ++i) {
    w.begin_array();
    w.u64(static_cast<std::uint64_t>(i));
    want += (i ? "," : "") + std::string("[") + std::to_string(i);
  }
  for (int i = kDepth - 1; i >= 0; --i) {
    w.end_array();
    // Closing level i adds one more element to its parent, so a comma must follow the closed
    // bracket; with 3 levels this gives "[0,[1,[2],1],0]".
    if (i > 0) w.u64(static_cast<std::uint64_t>(i - 1));
    want += "]";
    if (i > 0) want += "," + std::to_string(i - 1);
  }
  EXPECT_EQ(out, want);
}

}  // namespace
}  // namespace json
