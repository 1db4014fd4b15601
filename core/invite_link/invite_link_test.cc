// Invite links: validation, version prefixes, white space, and payloads read back.
#include "core/invite_link/invite_link.h"

#include <string>

#include <gtest/gtest.h>

namespace invite_link {
namespace {

// Every validation case starts from this link, which passes validate as it stands: v and e keep
// their defaults, one address, an eight-digit code and no person.
InviteLink good() {
  InviteLink l;
  l.n = "Acme";
  l.k = std::string(64, 'a');
  l.a = {"192.168.1.10:47810"};
  l.c = "1234-5678";
  return l;
}

TEST(InviteLinkTest, ValidateNamesTheFirstBadMember) {
  struct Case {
    void (*change)(InviteLink&);
    const char* error;  // "" when valid
  };
  // Each case edits a fresh copy of good() and expects the message of the first failing member.
  // The two cases with two bad members show the order of checks: the version is checked before the
  // key, and the key before the code. The passing cases set the limits: mixed-case hex, a code
  // with spaces, a 64-character person and 12 addresses are accepted, while 7 or 9 digits, no
  // address, 13 addresses, a 121-character name or a 65-character person are refused.
  const Case cases[] = {
      {[](InviteLink&) {}, ""},
      {[](InviteLink& l) { l.k = std::string(32, 'A') + std::string(32, 'f'); }, ""},
      {[](InviteLink& l) { l.c = "12 34 56 78"; }, ""},
      {[](InviteLink& l) { l.p = std::string(64, 'p'); }, ""},
      {[](InviteLink& l) { l.a = std::vector<std::string>(12, "h:1"); }, ""},
      {[](InviteLink& l) { l.v = 2; l.k = "x"; }, "versión de enlace"},
      {[](InviteLink& l) { l.k = std::string(63, 'a'); l.c = ""; }, "llave"},
      {[](InviteLink& l) { l.k = std::string(63, 'a') + "g"; }, "llave"},
      {[](InviteLink& l) { l.c = "1234 567"; }, "código"},
      {[](InviteLink& l) { l.c = "1234 56789"; }, "código"},
      {[](InviteLink& l) { l.a.clear(); }, "direcciones"},
      {[](InviteLink& l) { l.a = std::vector<std::string>(13, "h:1"); }, "direcciones"},
      {[](InviteLink& l) { l.n = std::string(121, 'n'); }, "nombre"},
      {[](InviteLink& l) { l.p = std::string(65, 'p'); }, "persona"},
  };
  for (const Case& c : cases) {
    InviteLink l = good();
    c.change(l);
    auto r = l.validate();
    // The serialized link is printed beside a mismatch, so a failing case can be told apart from
    // the others.
    EXPECT_EQ(r ? "" : r.error().message(), c.error) << l.serialize();
  }
}

TEST(InviteLinkTest, SplitVersion) {
  using Split = std::optional<std::pair<std::uint32_t, std::string_view>>;
  EXPECT_EQ(split_version("v2.abc"), (Split{{2, "abc"}}));
  // A plus sign before the digits is accepted, while "v+.x" below is refused because no digit
  // follows it.
  EXPECT_EQ(split_version("v+3.x"), (Split{{3, "x"}}));
  EXPECT_EQ(split_version("v999."), (Split{{999, ""}}));
  // These are refused: no leading "v", no digits, four digits, a letter, no dot, a minus sign, and
  // a plus sign with no digit.
  for (std::string_view no : {"2.abc", "v.abc", "v1000.x", "vx.y", "v2", "v-1.x", "v+.x"}) {
    EXPECT_FALSE(split_version(no)) << no;
  }
}

TEST(InviteLinkTest, StripWhitespaceKeepsZeroWidthSpace) {
  // Besides tab, newline and space, the no-break space, the ideographic space, the narrow no-break
  // space and NEL are removed.
  EXPECT_EQ(strip_whitespace("a\tb\n c\xC2\xA0" "d\xE3\x80\x80" "e\xE2\x80\xAF" "f\xC2\x85g"),
            "abcdefg");
  EXPECT_EQ(strip_whitespace("a\xE2\x80\x8B" "b"), "a\xE2\x80\x8B" "b");
  // code_digits drops the spaces and the hyphen and keeps the eight digits.
  EXPECT_EQ(code_digits("12 34-56 78"), "12345678");
}

TEST(InviteLinkTest, PayloadsReadBack) {
  InviteLink l = good();
  l.p = "Ana";
  auto single = parse_link(app_link(encode_payload(l)));
  ASSERT_TRUE(single);
  EXPECT_EQ(*single, std::vector<InviteLink>{l});
  EXPECT_EQ(parse_invite(web_link(encode_payload(l))), l);
  EXPECT_TRUE(web_link("x").starts_with("https://" + std::string(web_host()) + "/vokra/join#"));

  // The second key is changed to all 'b' because read_links refuses two links whose anchor keys
  // are equal.
  MultiLink m{2, {l, l}};
  m.m[1].k = std::string(64, 'b');
  auto payload = encode_multi_payload(m);
  ASSERT_TRUE(payload);
  auto multi = parse_link(*payload);
  ASSERT_TRUE(multi);
  EXPECT_EQ(*multi, m.m);
  // parse_invite takes single links only, so a "v2." payload gives nothing.
  EXPECT_FALSE(parse_invite(*payload));
  // A cut stream does not end: bad, not a shorter list.
  auto cut = parse_link(payload->substr(0, payload->size() - 4));
  // Dropping the last four characters leaves a DEFLATE stream that does not end, so the failure is
  // Bad.
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), LinkFailure::Bad);
}

TEST(InviteLinkTest, ValueForms) {
  auto v = json::Value::from_str(R"({"v":2,"m":[["Acme","k",["a"],"c"]],"x":1})");
  ASSERT_TRUE(v);
  auto m = MultiLink::from_value(*v);
  ASSERT_FALSE(m);  // an InviteLink array starts with `v`
  auto arr = json::Value::from_str(R"([2,[],3])");
  ASSERT_TRUE(arr);
  // The array form has three elements for a struct with two fields, and the value form reports it
  // with the wording "fewer elements in array".
  EXPECT_EQ(MultiLink::from_value(*arr).error().display(),
            "invalid length 3, expected fewer elements in array");
  auto no_v = json::Value::from_str(R"({"m":[]})");
  ASSERT_TRUE(no_v);
  EXPECT_EQ(MultiLink::from_value(*no_v).error().display(), "missing field `v`");
  auto null_p = json::Value::from_str(
      R"({"n":"Acme","k":"k","a":[],"c":"c","p":null})");
  ASSERT_TRUE(null_p);
  auto l = InviteLink::from_value(*null_p);
  ASSERT_TRUE(l) << l.error().display();
  // A null "p" reads as no person and is then left out, while the defaulted "v" and "e" are
  // written as 1 and 0.
  EXPECT_EQ(l->serialize(), R"({"v":1,"n":"Acme","k":"k","a":[],"c":"c","e":0})");
  // The secret code's quoted key does not appear anywhere in the diagnostic text.
  EXPECT_EQ(l->diag().find("\"c\""), std::string::npos);
  auto big_v = json::Value::from_str(R"({"v":256,"n":"","k":"","a":[],"c":""})");
  ASSERT_TRUE(big_v);
  // 256 does not fit the u8 version, so reading fails on "v" before the other members are used.
  EXPECT_EQ(InviteLink::from_value(*big_v).error().display(),
            "invalid value: integer `256`, expected u8");
}

}  // namespace
}  // namespace invite_link
