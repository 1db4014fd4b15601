/*
 * Tests that JSON text read into a sorted Value and a received-order OrderedValue writes back in
 * the expected canonical form. They also check that numbers keep their kind, that objects built by
 * set stay sorted, and that texts around the inline limit survive every operation. Further cases
 * cover non-finite doubles, the indented layout and Content's received order. Each test parses
 * with from_str or builds a tree, then compares written text or accessor results, with no state
 * shared between tests.
 */
#include "base/json/value.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/content.h"

namespace json {
namespace {

// One input and its expected compact writing from each kind of tree; the two differ only where an
// object's keys arrive out of byte order or repeat.
struct CanonCase {
  std::string input;
  std::string sorted;    // written back from a Value
  std::string received;  // written back from an OrderedValue
};

class CanonTest : public ::testing::TestWithParam<CanonCase> {};

// Reads the input as both tree kinds, compares each writing, then checks that re-reading the
// sorted writing gives it back unchanged.
TEST_P(CanonTest, WritesBackCanonically) {
  auto v = Value::from_str(GetParam().input);
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_EQ(v->to_string(), GetParam().sorted);
  auto o = OrderedValue::from_str(GetParam().input);
  ASSERT_TRUE(o) << o.error().display();
  EXPECT_EQ(o->to_string(), GetParam().received);
  // Writing is a fixed point: reading the writing gives the same text again.
  EXPECT_EQ(Value::from_str(GetParam().sorted)->to_string(), GetParam().sorted);
}

// The object with "a" twice shows the difference: the sorted form keeps only the last "a" ("x"),
// while the received form keeps all three members in order. Keys sort by raw bytes, so "Z" (0x5A)
// precedes "z" (0x7A), and a key starting with byte 0xC3 sorts after both. 18446744073709551616 is
// one past the u64 maximum and so becomes a double, and 1e-400 underflows to a zero that keeps its
// sign.
INSTANTIATE_TEST_SUITE_P(
    Table, CanonTest,
    ::testing::Values(
        CanonCase{"[1e2,-0,1e16,0.00001]", "[100.0,-0.0,1e16,0.00001]",
                  "[100.0,-0.0,1e16,0.00001]"},
        CanonCase{"0.000001", "1e-6", "1e-6"},
        CanonCase{"18446744073709551615", "18446744073709551615", "18446744073709551615"},
        CanonCase{"[9999999999999999999,10000000000000000000,7,12e1,3.0]",
                  "[9999999999999999999,10000000000000000000,7,120.0,3.0]",
                  "[9999999999999999999,10000000000000000000,7,120.0,3.0]"},
        CanonCase{"18446744073709551616", "1.8446744073709552e19", "1.8446744073709552e19"},
        CanonCase{"-9223372036854775808", "-9223372036854775808", "-9223372036854775808"},
        CanonCase{"-9223372036854775809", "-9.223372036854776e18", "-9.223372036854776e18"},
        CanonCase{"1e-400", "0.0", "0.0"},
        CanonCase{"-1e-400", "-0.0", "-0.0"},
        CanonCase{"[1.5e300,123456789012345678,1234567890123456.7,0.1,-2.5e-7]",
                  "[1.5e300,123456789012345678,1234567890123456.8,0.1,-2.5e-7]",
                  "[1.5e300,123456789012345678,1234567890123456.8,0.1,-2.5e-7]"},
        CanonCase{"{\"b\":1,\"a\":[1.50,1e2,-7,7],\"a\":\"x\"}", "{\"a\":\"x\",\"b\":1}",
                  "{\"b\":1,\"a\":[1.5,100.0,-7,7],\"a\":\"x\"}"},
        CanonCase{"{\"\xc3\xa9\":1,\"z\":2,\"Z\":3}", "{\"Z\":3,\"z\":2,\"\xc3\xa9\":1}",
                  "{\"\xc3\xa9\":1,\"z\":2,\"Z\":3}"},
        CanonCase{" { \"a\" : [ true , false , null ] } \n", "{\"a\":[true,false,null]}",
                  "{\"a\":[true,false,null]}"},
        CanonCase{"\"\\/\\u00e9\\u001F\\ud83d\\ude00\\b\\f\\n\\r\\t\\\"\\\\\x7f\"",
                  "\"/\xc3\xa9\\u001f\xf0\x9f\x98\x80\\b\\f\\n\\r\\t\\\"\\\\\x7f\"",
                  "\"/\xc3\xa9\\u001f\xf0\x9f\x98\x80\\b\\f\\n\\r\\t\\\"\\\\\x7f\""},
        CanonCase{"[[],{}]", "[[],{}]", "[[],{}]"}));

// Non-negative integers are held as u64 and -5 reads back as i64 -5. -0, 1.0 and the integer past
// the u64 range are held as f64, and -0 keeps its sign bit.
TEST(ValueTest, NumbersKeepTheirKind) {
  auto v = Value::from_str("[0,5,-5,-0,1.0,18446744073709551616]");
  ASSERT_TRUE(v);
  const auto& a = v->as_array();
  EXPECT_TRUE(a[0].as_number().is_u64());
  EXPECT_TRUE(a[1].as_number().is_u64());
  EXPECT_EQ(a[2].as_number().i64(), -5);
  EXPECT_TRUE(a[3].as_number().is_f64());
  EXPECT_TRUE(std::signbit(a[3].as_number().f64()));
  EXPECT_TRUE(a[4].as_number().is_f64());
  EXPECT_TRUE(a[5].as_number().is_f64());
}

// On a sorted Value, set inserts at the key's sorted place and replaces an existing key. On an
// OrderedValue it appends even a repeated key, and to_sorted then keeps the last "b" (3).
TEST(ValueTest, BuiltObjectsStaySorted) {
  Value v = Value::object();
  v.set("space_key", "k");
  v.set("anchor_key", "a");
  v.set("id", 1);
  v.set("id", "s");  // replaces
  EXPECT_EQ(v.to_string(), "{\"anchor_key\":\"a\",\"id\":\"s\",\"space_key\":\"k\"}");
  ASSERT_NE(v.find("id"), nullptr);
  EXPECT_EQ(v.find("id")->as_string(), "s");
  EXPECT_EQ(v.find("nope"), nullptr);

  OrderedValue o = OrderedValue::object();
  o.set("b", 1);
  o.set("a", 2);
  o.set("b", 3);
  EXPECT_EQ(o.to_string(), "{\"b\":1,\"a\":2,\"b\":3}");
  EXPECT_EQ(to_sorted(o).to_string(), "{\"a\":2,\"b\":3}");
}

// Texts up to SmallString::kInline bytes live in the object, longer ones on the heap: each
// length around the limit, as a key and as a value, survives reading, copies, moves, sorting
// and writing.
TEST(ValueTest, TextsOnBothSidesOfTheInlineLimitKeepTheirBytes) {
  // The lengths include the empty text and lengths below, around and well beyond the inline limit.
  const std::vector<std::size_t> lengths = {0, 1, 15, 16, 22, 23, 24, 25, 64, 300};
  auto member = [](std::size_t n) {
    return "\"" + std::string(n, 'k') + "\":\"" + std::string(n, 'v') + "\"";
  };
  // Received longest first: sorting must put every key before the longer ones it begins.
  std::string sorted, received;
  // Each key is a run of 'k', so a shorter key is a prefix of every longer one and must sort
  // first; the sorted text lists members shortest first, the received text longest first.
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    sorted += (i ? "," : "") + member(lengths[i]);
    received += (i ? "," : "") + member(lengths[lengths.size() - 1 - i]);
  }
  auto v = Value::from_str("{" + received + "}");
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_EQ(v->to_string(), "{" + sorted + "}");
  Value copy = *v;
  Value moved = std::move(*v);
  EXPECT_EQ(copy, moved);
  ASSERT_EQ(moved.as_object().size(), lengths.size());
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    const auto& [key, value] = moved.as_object()[i];
    EXPECT_EQ(key, std::string(lengths[i], 'k'));
    EXPECT_EQ(value.as_string(), std::string(lengths[i], 'v'));
    // After copies, moves and sorting, every key stays NUL-terminated, inline or on the heap.
    EXPECT_EQ(key.data()[key.size()], '\0');
    EXPECT_EQ(copy.find(key)->as_string(), value.as_string());
  }

  // Assignments between the two forms, and onto itself.
  SmallString a(std::string(40, 'a'));
  // Assigns a short text over a heap one, then moves a heap text in, which leaves the source
  // empty, then assigns a text to itself; the bytes must be kept in each case.
  SmallString b("short");
  a = b;
  EXPECT_EQ(a, "short");
  b = SmallString(std::string(30, 'b'));
  a = std::move(b);
  EXPECT_EQ(a, std::string(30, 'b'));
  EXPECT_TRUE(b.empty());
  const SmallString& self = a;
  a = self;
  EXPECT_EQ(a, std::string(30, 'b'));
}

// NaN and both infinities have no JSON form; a tree holds them as numbers, and writing each one
// gives null.
TEST(ValueTest, NonFiniteDoublesAreWrittenAsNull) {
  Value v(Value::Array{Value(std::nan("")), Value(INFINITY), Value(-INFINITY)});
  EXPECT_EQ(v.to_string(), "[null,null,null]");
}

// Keys come out sorted ("e", "o", "spaces"), empty containers stay "[]" and "{}", each level adds
// two spaces, and a top-level scalar is written with no newline.
TEST(ValueTest, IndentedFormHasOneEntryPerLine) {
  auto v = Value::from_str("{\"spaces\":[{\"id\":\"a\",\"dir\":\"core\"}],\"e\":[],\"o\":{}}");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->to_pretty_string(),
            "{\n"
            "  \"e\": [],\n"
            "  \"o\": {},\n"
            "  \"spaces\": [\n"
            "    {\n"
            "      \"dir\": \"core\",\n"
            "      \"id\": \"a\"\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(Value(5).to_pretty_string(), "5");
}

// All three members survive, including the repeated "a" at index 2. Text after a complete value
// fails: in "[1] 2" the stray '2' is at column 5.
TEST(ContentTest, KeepsReceivedOrderAndRepeatedKeys) {
  auto c = Content::from_str("{\"op\":\"x\",\"a\":1,\"a\":[true]}");
  ASSERT_TRUE(c);
  ContentView v = c->view();
  ASSERT_TRUE(v.is_object());
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v.key(0), "op");
  EXPECT_EQ(v.key(2), "a");
  EXPECT_TRUE(v.member(2).is_array());
  EXPECT_TRUE(v.member(2).element(0).as_bool());
  EXPECT_EQ(Content::from_str("[1] 2").error().display(), "trailing characters at line 1 column 5");
}

}  // namespace
}  // namespace json
