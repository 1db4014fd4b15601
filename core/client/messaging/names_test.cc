// Names, media types and match expressions: pure functions, as tables.
#include <gtest/gtest.h>

#include "base/crypto/blake3.h"
#include "base/encoding.h"
#include "core/ai/names.h"
#include "core/channel/names.h"
#include "core/client/messaging/search.h"
#include "core/client/messaging/send.h"
#include "core/client/names.h"
#include "core/client/testing/fixtures.h"

namespace {

// One row of a table test: the input and the exact output expected from it.
struct Pair {
  const char* in;
  const char* want;
};

class MimeTest : public ::testing::TestWithParam<Pair> {};
// The rows show that the extension ignores case ("a.JPG", "s.Mp3"), that a name with no dot is
// taken whole as the extension ("png"), and that only the text after the last dot counts, so
// "x.tar.gz" falls back to octet-stream, as do a trailing dot and the empty name.
TEST_P(MimeTest, ComesFromTheTextAfterTheLastDot) {
  EXPECT_EQ(client::mime_for_name(GetParam().in), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(Table, MimeTest, ::testing::Values(
    Pair{"a.JPG", "image/jpeg"}, Pair{"x.tar.gz", "application/octet-stream"},
    Pair{"png", "image/png"}, Pair{"ends.", "application/octet-stream"},
    Pair{"r.docx", "application/msword"}, Pair{"t.xlsx", "application/vnd.ms-excel"},
    Pair{"s.Mp3", "audio/mpeg"}, Pair{"", "application/octet-stream"}));

class SafeNameTest : public ::testing::TestWithParam<Pair> {};
// In the rows, each path or reserved character becomes one underscore, and outer spaces and
// leading dots are trimmed. A tab becomes an underscore rather than being trimmed. A name left
// empty becomes "fichero", and a two-byte control sequence becomes a single underscore.
TEST_P(SafeNameTest, ReplacesTrimsAndCuts) {
  EXPECT_EQ(client::safe_file_name(GetParam().in), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(Table, SafeNameTest, ::testing::Values(
    Pair{"a/b:c.txt", "a_b_c.txt"}, Pair{"  ..hidden ", "hidden"}, Pair{"\tx", "_x"},
    Pair{"...", "fichero"}, Pair{"   ", "fichero"}, Pair{"a\\*?\"<>|b", "a_______b"},
    Pair{"x\xc2\x85y", "x_y"}, Pair{"\xe2\x80\x83 n\xc3\xb1 \xe2\x80\x83", "n\xc3\xb1"}));

// 130 two-byte characters are cut to 120, which is 240 bytes, so the limit counts characters
// rather than bytes.
TEST(SafeNameTest, KeepsTheFirst120ScalarValues) {
  std::string name;
  for (int i = 0; i < 130; ++i) name += "\xc3\xb1";  // ñ
  std::string want;
  for (int i = 0; i < 120; ++i) want += "\xc3\xb1";
  EXPECT_EQ(client::safe_file_name(name), want);
}

// The result is appended to `out`, so its "x" stays in front. The expected text shows the
// three-byte sequences after "a" and at the end dropped, the one after "b" kept, the byte 0x7f
// dropped, and the tab turned into a space.
TEST(NormalizeNameTest, DropsInvisibleCharactersButKeepsTheJoiner) {
  std::string out = "x";
  client::normalize_name("a\xe2\x80\x8b" "b\xe2\x80\x8d" "c\td\x7f\xef\xbb\xbf", out);
  EXPECT_EQ(out, "xab\xe2\x80\x8d" "c d");
}

struct NameCase {
  const char* in;
  // Holds the cleaned name when `ok` is true, otherwise the error message expected.
  const char* want;  // the cleaned name, or the error code
  bool ok;
};
class ChannelNameTest : public ::testing::TestWithParam<NameCase> {};
TEST_P(ChannelNameTest, CleansOrRefuses) {
  auto r = channel::validate_name(GetParam().in);
  // ASSERT ends the case before `*r` or `error()` is read on the wrong side of the result.
  ASSERT_EQ(r.has_value(), GetParam().ok);
  EXPECT_EQ(r ? *r : r.error().message(), GetParam().want);
}
// Any number of leading '#' marks, even with spaces between them, are dropped, and inner runs of
// white space fold to one space. A name left with nothing, including one made only of an invisible
// character, is refused as channel_name_empty.
INSTANTIATE_TEST_SUITE_P(Table, ChannelNameTest, ::testing::Values(
    NameCase{"  #  dos   palabras ", "dos palabras", true},
    NameCase{"  ##dos   palabras  ", "dos palabras", true},
    NameCase{"###", "channel_name_empty", false},
    NameCase{" # # ", "channel_name_empty", false},
    NameCase{"\xe2\x80\x8b", "channel_name_empty", false},
    NameCase{"a\xe2\x80\x83\tb", "a b", true}));

// 80 two-byte characters (160 bytes) pass and come back without the "# " prefix. Adding one ASCII
// character makes 81 and is refused, so the limit counts characters.
TEST(ChannelNameTest, AllowsEightyScalarValues) {
  std::string n80, n81;
  for (int i = 0; i < 80; ++i) n80 += "\xc3\xa9";
  n81 = n80 + "e";
  EXPECT_EQ(*channel::validate_name("# " + n80), n80);
  EXPECT_EQ(channel::validate_name(n81).error().message(), "channel_name_long");
}

TEST(AiNameTest, StripsAtSignsAndChecksOthersNames) {
  EXPECT_EQ(*ai::validate_name(" @@ Bot  Uno "), "Bot Uno");
  EXPECT_EQ(ai::validate_name("@@").error().message(), "ai_name_empty");
  EXPECT_EQ(ai::validate_name(std::string(41, 'x')).error().message(), "ai_name_long");
  model::Directory dir;
  dir.persons = {client::testing::person("p-1", "  BOT uno ", model::Role::member),
                 client::testing::person("p-ia", "Bot Uno", model::Role::ia)};
  // "  BOT uno " held by p-1 clashes with "Bot Uno" once case and outer space are ignored; p-ia,
  // the person being renamed, is not counted.
  EXPECT_TRUE(ai::name_in_use(dir, "Bot Uno", "p-ia"));
  EXPECT_FALSE(ai::name_in_use(dir, "Otro", "p-ia"));
}

TEST(AiNameTest, LimitsCountCharactersAndOnlyLeadingAtSignsGo) {
  std::string n40;
  for (int i = 0; i < 40; ++i) n40 += "\xc3\xa9";
  // 40 two-byte characters are accepted and 41 characters are refused, so the limit is 40
  // characters.
  EXPECT_EQ(*ai::validate_name("@" + n40), n40);
  EXPECT_EQ(ai::validate_name(n40 + "e").error().message(), "ai_name_long");
  // Only the leading at signs and the space after them go; at signs inside the name or at its end
  // stay.
  EXPECT_EQ(*ai::validate_name("@ Bot@casa @"), "Bot@casa @");
  EXPECT_EQ(*ai::validate_name("Bot\n\tUno"), "Bot Uno");
}

TEST(AiNameTest, ClashesIgnoreCaseAndOuterSpaceButNeverTheRenamedPerson) {
  model::Directory dir;
  dir.persons = {client::testing::person("p-1", "\xe2\x80\x83\xc3\x89VA\t", model::Role::member),
                 client::testing::person("p-2", "Robot", model::Role::ia)};
  // Marked inactive only to show below that inactive persons still hold their names.
  dir.persons[0].active = false;
  EXPECT_TRUE(ai::name_in_use(dir, "\xc3\xa9va", "p-2"));   // inactive persons count too
  EXPECT_FALSE(ai::name_in_use(dir, "\xc3\xa9va", "p-1"));  // only itself has it
  // p-2 itself holds "Robot", so renaming it to the same name in another case is no clash, while
  // any other id, even one absent from the directory, clashes.
  EXPECT_FALSE(ai::name_in_use(dir, "robot", "p-2"));
  EXPECT_TRUE(ai::name_in_use(dir, "robot", "p-9"));
}

TEST(DmIdTest, IsTheSameForEitherOrder) {
  EXPECT_EQ(channel::dm_id("p-ana", "p-eva"), channel::dm_id("p-eva", "p-ana"));
  EXPECT_NE(channel::dm_id("p-ana", "p-eva"), channel::dm_id("p-ana", "p-eve"));
  // 19 characters is "dm-" plus 16 hex digits, the 8 hash bytes that id_of takes.
  EXPECT_EQ(channel::dm_id("a", "b").size(), 19u);
  EXPECT_TRUE(channel::dm_id("a", "b").starts_with("dm-"));
  // A proper prefix sorts first; bytes compare unsigned, so "é" sorts after "z".
  auto id_of = [](std::string_view input) {
    // Builds the expected id: "dm-" and the hex of the first 8 bytes of the BLAKE3 hash of
    // "dm|<lower id>|<higher id>".
    return "dm-" + base::hex_encode(std::span(crypto::blake3(base::as_bytes(input)).data(), 8));
  };
  EXPECT_EQ(channel::dm_id("ab", "a"), id_of("dm|a|ab"));
  EXPECT_EQ(channel::dm_id("\xc3\xa9", "z"), id_of("dm|z|\xc3\xa9"));
}

TEST(RecipientsTest, FollowTheKindAndTheAiMode) {
  using client::testing::person;
  model::Directory dir;
  dir.persons = {person("p-b", "B", model::Role::member), person("p-a", "A", model::Role::admin),
                 person("p-ia", "Bot", model::Role::ia), person("p-old", "Old", model::Role::member)};
  dir.persons[3].active = false;
  model::ChannelState ch;
  ch.kind = model::ChannelType::public_;
  ch.ai_mode = model::AiMode::all;
  // A public channel takes every active person, sorted by id, so p-old is left out; under
  // AiMode::all the AI joins them.
  EXPECT_EQ(channel::recipients(ch, dir), (std::vector<std::string>{"p-a", "p-b", "p-ia"}));
  ch.ai_mode = model::AiMode::mentions;
  EXPECT_EQ(channel::recipients(ch, dir), (std::vector<std::string>{"p-a", "p-b"}));
  ch.kind = model::ChannelType::private_;
  // A private channel uses its member list, deduplicated and sorted. The inactive p-old and the
  // unknown p-x stay, and the AI is left out under mentions.
  ch.members = {"p-old", "p-ia", "p-x", "p-b", "p-b"};
  EXPECT_EQ(channel::recipients(ch, dir), (std::vector<std::string>{"p-b", "p-old", "p-x"}));
  ch.ai_mode = model::AiMode::all;
  EXPECT_EQ(channel::recipients(ch, dir), (std::vector<std::string>{"p-b", "p-ia", "p-old", "p-x"}));
  ch.kind = model::ChannelType::dm;
  ch.members = {"p-b", "p-a"};
  for (auto mode : {model::AiMode::all, model::AiMode::none}) {
    ch.ai_mode = mode;
    EXPECT_EQ(channel::recipients(ch, dir), (std::vector<std::string>{"p-a", "p-b"}));
  }
  // A DM with the AI follows the AI mode like any other channel.
  ch.members = {"p-ia", "p-b"};
  ch.ai_mode = model::AiMode::none;
  EXPECT_EQ(channel::recipients(ch, dir), (std::vector<std::string>{"p-b"}));
  ch.ai_mode = model::AiMode::all;
  EXPECT_EQ(channel::recipients(ch, dir), (std::vector<std::string>{"p-b", "p-ia"}));
  // An inactive AI is never added.
  dir.persons[2].active = false;
  ch.kind = model::ChannelType::public_;
  EXPECT_EQ(channel::recipients(ch, dir), (std::vector<std::string>{"p-a", "p-b"}));
}

class FtsQueryTest : public ::testing::TestWithParam<Pair> {};
TEST_P(FtsQueryTest, QuotesEveryKeptWord) {
  auto q = client::fts_query(GetParam().in);
  EXPECT_EQ(q.value_or("<none>"), GetParam().want);
}
// Each kept word is quoted and followed by '*'. Quotes, parentheses, colons and carets are removed
// from words, while '-', '@', '.' and '_' stay. Input with no kept word gives no query, and a
// multi-byte space splits words.
INSTANTIATE_TEST_SUITE_P(Table, FtsQueryTest, ::testing::Values(
    Pair{"a\" OR \"b", "\"a\"* \"OR\"* \"b\"*"},
    Pair{"NEAR(x y) text:foo -bar ^baz", "\"NEARx\"* \"y\"* \"textfoo\"* \"-bar\"* \"baz\"*"},
    Pair{" , ; ", "<none>"}, Pair{"", "<none>"},
    Pair{"Canci\xc3\xb3n\xe2\x80\x83x", "\"Canci\xc3\xb3n\"* \"x\"*"},
    Pair{"a@b.c_d", "\"a@b.c_d\"*"}));

}  // namespace
