// Avatars, endpoints and invitations: read in text or buffered form, then written again.
#include "core/model/avatars.h"

#include <string>

#include <gtest/gtest.h>

#include "core/model/endpoints.h"
#include "core/model/invite_info.h"

namespace model {
namespace {

// Turns a read result into one comparable string. On failure this is the error's display text.
// Otherwise it is the record written back, through serialize when the type has one and through its
// value tree when it does not.
template <class T>
std::string outcome(const base::Result<T>& r) {
  if (!r) return r.error().display();
  if constexpr (requires { r->serialize(); }) {
    return r->serialize();
  } else {
    return r->to_value().to_string();
  }
}

// Reads the buffered form. The input is first parsed as content, and a failure there gets a
// "content: " prefix so it is told apart from the record's own errors.
template <class T>
std::string from_content(std::string_view input) {
  auto c = json::Content::from_str(input);
  if (!c) return "content: " + c.error().display();
  return outcome(T::from_content(c->view()));
}

// Maps a row's record name to its reader, and a "/buffered" suffix reads through content. An
// unknown name returns a string that no expected outcome holds, so a mistyped row fails.
std::string read_as(std::string_view record, std::string_view input) {
  if (record == "Avatar") return outcome(Avatar::from_str(input));
  if (record == "AvatarSet") return outcome(AvatarSet::from_str(input));
  if (record == "AvatarSet/buffered") return from_content<AvatarSet>(input);
  if (record == "SignedAvatars") return outcome(SignedAvatars::from_str(input));
  if (record == "SignedAvatars/buffered") return from_content<SignedAvatars>(input);
  if (record == "Endpoints") return outcome(Endpoints::from_str(input));
  if (record == "SignedEndpoints") return outcome(SignedEndpoints::from_str(input));
  if (record == "SignedEndpoints/buffered") return from_content<SignedEndpoints>(input);
  // InviteInfo is read only through content here, so its errors carry no line and column.
  if (record == "InviteInfo") return from_content<InviteInfo>(input);
  return "no such record";
}

struct Case {
  std::string record;
  std::string input;
  std::string outcome;
};

class SignedRecordsTest : public ::testing::TestWithParam<Case> {};

TEST_P(SignedRecordsTest, ReadsThenWrites) {
  EXPECT_EQ(read_as(GetParam().record, GetParam().input), GetParam().outcome)
      << GetParam().record << " " << GetParam().input;
}

// The written form of the avatar that the first row reads from its array form. It is also the
// exact item expected inside the signed bytes below.
const std::string kAvatar = R"({"person":"p","mime":"image/png","data":"AA==","updated":1})";

// These rows cover several reading rules. The array form is read by position. An absent "items" is
// written as []. The u64 maximum is kept. Null fails where a sequence or string is expected, and a
// failing item fails its set and the signed record. Text reads report line and column, while
// buffered reads do not. A buffered body drops the unknown key "x" and writes "public" empty.
INSTANTIATE_TEST_SUITE_P(
    Table, SignedRecordsTest,
    ::testing::Values(
        Case{"Avatar", R"(["p","image/png","AA==",1])", kAvatar},
        Case{"Avatar", R"({"person":"p","mime":"m","data":"d"})",
             "missing field `updated` at line 1 column 36"},
        Case{"Avatar", R"(["p","m","d"])",
             "invalid length 3, expected struct Avatar with 4 elements at line 1 column 13"},
        Case{"AvatarSet", R"({"space":"s","version":18446744073709551615})",
             R"({"space":"s","version":18446744073709551615,"items":[]})"},
        Case{"AvatarSet", R"({"space":"s","version":1,"items":null})",
             "invalid type: null, expected a sequence at line 1 column 37"},
        // A failing item fails the set, and the set the signed record.
        Case{"SignedAvatars", R"({"body":{"space":"s","version":1,"items":[{"person":"p"}]},"sig":"00"})",
             "missing field `mime` at line 1 column 56"},
        Case{"SignedAvatars", R"({"body":{"space":"s","version":1},"sig":"a","sig":"b"})",
             "duplicate field `sig` at line 1 column 49"},
        Case{"SignedAvatars", R"({"sig":"a"})", "missing field `body` at line 1 column 11"},
        Case{"SignedAvatars", R"({"body":{"space":"s","version":1},"sig":"a"} {})",
             "trailing characters at line 1 column 46"},
        Case{"SignedAvatars/buffered", R"({"sig":"ab","body":{"space":"s","version":2,"items":[["p","image/png","AA==",1]]}})",
             R"({"body":{"space":"s","version":2,"items":[{"person":"p","mime":"image/png","data":"AA==","updated":1}]},"sig":"ab"})"},
        Case{"AvatarSet/buffered", R"({"space":"s","version":-1})",
             "invalid value: integer `-1`, expected u64"},
        Case{"Endpoints", R"({"space":"s","version":-9223372036854775808,"public":["h:1"]})",
             R"({"space":"s","version":-9223372036854775808,"public":["h:1"]})"},
        Case{"Endpoints", R"({"space":"s","version":1,"public":[null]})",
             "invalid type: null, expected a string at line 1 column 39"},
        Case{"SignedEndpoints", R"({"body":{"space":"s"},"sig":"a"})",
             "missing field `version` at line 1 column 21"},
        Case{"SignedEndpoints/buffered", R"({"body":{"version":3,"space":"s","x":[1]},"sig":"a"})",
             R"({"body":{"space":"s","version":3,"public":[]},"sig":"a"})"},
        Case{"InviteInfo", R"({"slot":"1","name":"n","role":"ia","person":"p","expires":-5,"attempts":4294967295})",
             R"({"attempts":4294967295,"expires":-5,"name":"n","person":"p","role":"ia","slot":"1"})"},
        Case{"InviteInfo", R"(["1","n",{"member":null},null,5,0])",
             R"({"attempts":0,"expires":5,"name":"n","person":null,"role":"member","slot":"1"})"},
        Case{"InviteInfo", R"({"slot":"1","name":"n","role":"owner","expires":5,"attempts":0})",
             "unknown variant `owner`, expected one of `admin`, `member`, `ia`"},
        Case{"InviteInfo", R"({"slot":"1","name":"n","role":"admin","expires":5,"attempts":-1})",
             "invalid value: integer `-1`, expected u32"},
        Case{"InviteInfo", R"({"slot":"1","name":"n","role":"admin","expires":5})",
             "missing field `attempts`"},
        Case{"InviteInfo", R"({"attempts":0})", "missing field `slot`"},
        Case{"InviteInfo", R"({"slot":"1","name":"n","expires":5,"attempts":0})",
             "missing field `role`"},
        Case{"InviteInfo", R"({"slot":"1","name":"n","role":"admin","expires":1.5,"attempts":0})",
             "invalid type: floating point `1.5`, expected i64"}));

// Both bodies arrive with keys out of declared order, and the avatar item also has an unknown key
// "x". The signed bytes must hold the keys in declared order with "x" gone, so they do not depend
// on the sender's order.
TEST(SignedRecordsTest, SignedBytesAreTheLabelAndOurWritingOfTheBody) {
  auto a = SignedAvatars::from_str(
      R"({"sig":"00","body":{"items":[{"updated":1,"x":2,"data":"AA==","mime":"image/png","person":"p"}],"version":3,"space":"s"}})");
  ASSERT_TRUE(a) << a.error().display();
  // The label comes first, then space, version and items, and the item equals kAvatar character
  // for character.
  EXPECT_EQ(a->signed_bytes(), "vokra avatars|{\"space\":\"s\",\"version\":3,\"items\":[" + kAvatar + "]}");
  auto e = SignedEndpoints::from_str(R"({"body":{"space":"s","version":-1},"sig":"00"})");
  ASSERT_TRUE(e);
  // An absent "public" is still written as [], and the negative version is kept.
  EXPECT_EQ(e->signed_bytes(), R"(vokra endpoints|{"space":"s","version":-1,"public":[]})");
}

// Each shown type with plain Base64 must give exactly "data:" + mime + ";base64," + data, and each
// refused pair must give none.
TEST(AvatarTest, DataUrlOnlyForShownImagesInPlainBase64) {
  const std::pair<const char*, const char*> shown[] = {
      {"image/png", "iVBORw0KGgo="}, {"image/jpeg", "/9j/4A=="}, {"image/webp", "UklGR+"},
      {"image/gif", "R0lGOD"}};
  // Length need not be a multiple of four, as "UklGR+" and "R0lGOD" pass; only the alphabet and
  // trailing padding are checked.
  for (auto [mime, data] : shown) {
    Avatar a{"p", mime, data, 1};
    EXPECT_EQ(a.data_url().value_or("none"), std::string("data:") + mime + ";base64," + data);
  }
  // These are refused for the type: other types, parameters and upper case. They are refused for
  // the data: empty, padding only, quote, parenthesis, space, three '=', '=' inside, and '-' or
  // '_'.
  const std::pair<const char*, const char*> refused[] = {
      {"image/svg+xml", "AA"}, {"text/html", "AA"}, {"image/png;x=y", "AA"}, {"IMAGE/PNG", "AA"},
      {"image/png", ""},       {"image/png", "="},  {"image/png", "AA\""},   {"image/png", "AA)"},
      {"image/png", "A A"},    {"image/png", "AA==="}, {"image/png", "A=A"}, {"image/png", "AA-_"},
  };
  for (auto [mime, data] : refused) {
    Avatar a{"p", mime, data, 1};
    EXPECT_FALSE(a.data_url()) << mime << " " << data;
  }
}

}  // namespace
}  // namespace model
