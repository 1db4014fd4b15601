// The directory records: their writing, the settings defaults, the readers' refusals, and the
// signed bytes kept from a received body.
#include "core/model/directory.h"

#include <string>

#include <gtest/gtest.h>

namespace model {
namespace {

// Left open so that each case closes it with "}" or goes on with a settings member; it is 50
// characters long, and the column numbers below count from that.
constexpr const char* kEmptyLists = R"({"space":"s","version":1,"persons":[],"devices":[])";
// A negative `created` checks that the signed 64-bit member keeps its sign through reading and
// writing.
constexpr const char* kPerson =
    R"({"id":"p1","name":"Ana","role":"admin","color":3,"active":true,"created":-1})";
constexpr const char* kDevice =
    R"({"key":"k","boxkey":"b","person":"p1","name":"pc","os":"linux","added":5})";

// One table row: a text for Directory::from_str, and either what serialize writes for it or the
// error's display text.
struct DirectoryCase {
  std::string input;
  std::string outcome;  // Directory::from_str then serialize, or the error
};

class DirectoryReadTest : public ::testing::TestWithParam<DirectoryCase> {};

TEST_P(DirectoryReadTest, ReadsThenWritesEveryMember) {
  auto d = Directory::from_str(GetParam().input);
  // Success and failure are compared against the same string, so an error row only needs its
  // message.
  EXPECT_EQ(d ? d->serialize() : d.error().display(), GetParam().outcome);
}

// What a default-built SpaceSettings writes: the form a directory read without `settings` keeps.
const std::string kSettingsAbsent =
    R"(,"settings":{"ai_default":"all","read_receipts":false,"ai_engine":""}})";
// What a settings object with every key absent holds: read_receipts true and the default engine
// label.
const std::string kSettingsDefaults =
    R"j(,"settings":{"ai_default":"all","read_receipts":true,"ai_engine":"Claude (Anthropic)"}})j";

// Worked columns: after the 50-character prefix, `,"settings":` ends at 62, so in the four-element
// settings array the `1` sits at 81, one element past SpaceSettings' three; `null` spans 63 to 66.
// An empty object and an empty array both take the key defaults, not the default-built values. The
// u64 maximum still reads, output always follows declared member order, and an absent `revoked` is
// written as false. In array form the trailing defaulted settings may be left out, but a person
// needs all six, so column 32 is the person's closing bracket.
INSTANTIATE_TEST_SUITE_P(
    Table, DirectoryReadTest,
    ::testing::Values(
        DirectoryCase{std::string(kEmptyLists) + "}", std::string(kEmptyLists) + kSettingsAbsent},
        DirectoryCase{std::string(kEmptyLists) + R"(,"settings":{}})",
                      std::string(kEmptyLists) + kSettingsDefaults},
        DirectoryCase{std::string(kEmptyLists) + R"(,"settings":[]})",
                      std::string(kEmptyLists) + kSettingsDefaults},
        DirectoryCase{std::string(kEmptyLists) + R"(,"settings":["mentions"]})",
                      std::string(kEmptyLists) +
                          R"j(,"settings":{"ai_default":"mentions","read_receipts":true,"ai_engine":"Claude (Anthropic)"}})j"},
        DirectoryCase{std::string(kEmptyLists) + R"(,"settings":["none",false,"x",1]})",
                      "trailing characters at line 1 column 81"},
        DirectoryCase{std::string(kEmptyLists) + R"(,"settings":{"ai_default":{"none":null}}})",
                      std::string(kEmptyLists) +
                          R"j(,"settings":{"ai_default":"none","read_receipts":true,"ai_engine":"Claude (Anthropic)"}})j"},
        DirectoryCase{std::string(kEmptyLists) + R"(,"settings":null})",
                      "invalid type: null, expected struct SpaceSettings at line 1 column 66"},
        // A person and a device, members in another order, an unknown member skipped; revoked
        // absent is false.
        DirectoryCase{std::string(R"({"devices":[)") + kDevice + R"(],"x":{"y":1},"persons":[)" +
                          kPerson + R"(],"version":18446744073709551615,"space":"s"})",
                      std::string(R"({"space":"s","version":18446744073709551615,"persons":[)") +
                          kPerson + R"(],"devices":[)" +
                          R"({"key":"k","boxkey":"b","person":"p1","name":"pc","os":"linux","added":5,"revoked":false})" +
                          "]" + kSettingsAbsent},
        // Array forms of the parts.
        DirectoryCase{R"(["s",2,[["p","n","ia",255,false,0]],[["k","b","p","n","os",1]]])",
                      R"({"space":"s","version":2,"persons":[{"id":"p","name":"n","role":"ia","color":255,"active":false,"created":0}],"devices":[{"key":"k","boxkey":"b","person":"p","name":"n","os":"os","added":1,"revoked":false}])" +
                          kSettingsAbsent},
        DirectoryCase{R"(["s",2,[["p","n","ia",255,false]],[]])",
                      "invalid length 5, expected struct Person with 6 elements at line 1 column 32"},
        DirectoryCase{R"(["s",2,[],[]])",
                      R"({"space":"s","version":2,"persons":[],"devices":[])" + kSettingsAbsent},
        DirectoryCase{R"(["s",2,[]])",
                      "invalid length 3, expected struct Directory with 5 elements at line 1 column 10"},
        // Refusals.
        DirectoryCase{R"({"space":"s"})", "missing field `version` at line 1 column 13"},
        DirectoryCase{R"({"space":"s","version":-1})",
                      "invalid value: integer `-1`, expected u64 at line 1 column 25"},
        DirectoryCase{R"({"space":"s","version":1,"persons":{}})",
                      "invalid type: map, expected a sequence at line 1 column 35"},
        DirectoryCase{R"({"space":"s","version":1,"persons":[{"id":"p","name":"n","role":"owner"}]})",
                      "unknown variant `owner`, expected one of `admin`, `member`, `ia` at line 1 "
                      "column 71"},
        // A person's role is always read by the text rules.
        DirectoryCase{R"({"space":"s","version":1,"persons":[{"id":"p","name":"n","role":{"admin":{}}}]})",
                      "invalid type: map, expected unit at line 1 column 73"},
        DirectoryCase{R"({"space":"s","version":1,"persons":[{"id":"p","name":"n","role":"ia","color":256}]})",
                      "invalid value: integer `256`, expected u8 at line 1 column 80"},
        DirectoryCase{R"({"space":"s","version":1,"persons":[{"id":"p","name":"n","role":"ia","color":-1}]})",
                      "invalid value: integer `-1`, expected u8 at line 1 column 79"},
        DirectoryCase{R"({"space":"s","version":1,"persons":[],"devices":[{"key":"k","boxkey":"b","person":"p","name":"n","os":"o","added":1,"revoked":null}]})",
                      "invalid type: null, expected a boolean at line 1 column 130"},
        DirectoryCase{R"({"space":"s","space":"t"})", "duplicate field `space` at line 1 column 20"},
        DirectoryCase{"null", "invalid type: null, expected struct Directory at line 1 column 4"}));

TEST(SpaceSettingsTest, FromTheFrontEndsValue) {
  auto v = json::Value::from_str(R"({"ai_engine":"x","extra":1,"ai_default":{"mentions":null}})");
  // Unlike the text rows, from_value errors carry no position; the unknown `extra` member is
  // skipped and the one-member object form of the enum is taken.
  auto s = SpaceSettings::from_value(*v);
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->serialize(), R"({"ai_default":"mentions","read_receipts":true,"ai_engine":"x"})");
  // A two-member object cannot name a single AiMode.
  auto bad = json::Value::from_str(R"({"ai_default":{"all":null,"none":null}})");
  EXPECT_EQ(SpaceSettings::from_value(*bad).error().display(),
            "invalid value: map, expected map with a single key");
  auto flag = json::Value::from_str(R"({"read_receipts":"yes"})");
  EXPECT_EQ(SpaceSettings::from_value(*flag).error().display(),
            "invalid type: string \"yes\", expected a boolean");
  // A bare string is not a settings record, even when it is a valid AiMode name.
  auto text = json::Value::from_str(R"("all")");
  EXPECT_EQ(SpaceSettings::from_value(*text).error().display(),
            "invalid type: string \"all\", expected struct SpaceSettings");
  // The default label is part of the stored and signed format, so its length is pinned here too.
  EXPECT_EQ(SpaceSettings::default_ai_engine().size(), 18u);
}

TEST(PersonTest, ValueAndDiagnosticForms) {
  auto p = Person::from_str(kPerson);
  ASSERT_TRUE(p);
  // to_value builds a tree whose members come out sorted by name, unlike serialize's declared
  // order.
  EXPECT_EQ(p->to_value().to_string(),
            R"({"active":true,"color":3,"created":-1,"id":"p1","name":"Ana","role":"admin"})");
  // The diagnostic form uses the variant spelling (Admin) rather than the JSON name.
  EXPECT_EQ(p->diag(),
            R"(Person { id: "p1", name: "Ana", role: Admin, color: 3, active: true, created: -1 })");
  // serialize(out) appends to the buffer it is given rather than replacing it.
  std::string out = "[";
  p->serialize(out);
  EXPECT_EQ(out, std::string("[") + kPerson);
}

// ---------------------------------------------------------------- signed directories

// A body spaced out, with escapes and a number spelled 1e2, a repeated unknown member and the
// members out of order.
constexpr const char* kSpacedBody =
    "{ \"version\" : 7,\n \"space\":\"s\\/1\", \"persons\":[], \"devices\":[],"
    " \"new\":[1e2, \"Jos\\u00e9\"], \"new\":{} }";
constexpr const char* kCanonicalBody =
    "{\"version\":7,\"space\":\"s/1\",\"persons\":[],\"devices\":[],"
    "\"new\":[100.0,\"Jos\xc3\xa9\"],\"new\":{}}";

TEST(SignedDirectoryTest, KeepsTheCanonicalRewritingOfTheBody) {
  // `sig` comes first: the outer record's members may arrive in any order.
  const std::string text = std::string(R"({"sig":"AB01","body":)") + kSpacedBody + "}";
  auto sd = SignedDirectory::from_str(text);
  ASSERT_TRUE(sd) << sd.error().display();
  // raw holds the rewritten body, so a signer must have signed this compact form, not the spaced
  // text that was sent.
  EXPECT_EQ(sd->raw, kCanonicalBody);
  EXPECT_EQ(sd->signed_bytes(), kCanonicalBody);
  EXPECT_EQ(sd->sig, "AB01");
  EXPECT_EQ(sd->body.space, "s/1");
  EXPECT_EQ(sd->body.version, 7u);

  // Stored and read back: the same raw, body and sig.
  auto stored = sd->serialize();
  ASSERT_TRUE(stored);
  // The stored form puts body before sig and embeds raw unchanged, so reading it back rebuilds the
  // same raw.
  EXPECT_EQ(*stored, std::string(R"({"body":)") + kCanonicalBody + R"(,"sig":"AB01"})");
  auto again = SignedDirectory::from_str(*stored);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *sd);

  // The buffered form of an anchor message gives the same directory.
  auto content = json::Content::from_str(text);
  ASSERT_TRUE(content);
  auto buffered = SignedDirectory::from_content(content->view());
  ASSERT_TRUE(buffered) << buffered.error().display();
  EXPECT_EQ(*buffered, *sd);
}

TEST(SignedDirectoryTest, BuiltInMemorySignsItsOwnWriting) {
  SignedDirectory sd;
  sd.body.space = "s";
  sd.body.version = 3;
  sd.sig = "00";
  // With raw absent, the signed bytes are the writing of body, default-built settings included.
  EXPECT_EQ(sd.signed_bytes(),
            R"({"space":"s","version":3,"persons":[],"devices":[])" + kSettingsAbsent);
  auto stored = sd.serialize();
  ASSERT_TRUE(stored);
  auto back = SignedDirectory::from_str(*stored);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->body, sd.body);
  // Once stored and read back, the directory holds raw, equal to the writing it was signed over.
  EXPECT_EQ(back->raw, sd.signed_bytes());

  // serialize embeds raw as JSON, so text that does not parse makes it fail.
  sd.raw = "{not json";
  EXPECT_FALSE(sd.serialize());
}

struct SignedCase {
  std::string input;
  std::string error;
};

class SignedDirectoryErrorTest : public ::testing::TestWithParam<SignedCase> {};

// Each row is a text that SignedDirectory::from_str refuses, with the expected display text.
TEST_P(SignedDirectoryErrorTest, InnerErrorsArePlacedWithinRaw) {
  auto text = SignedDirectory::from_str(GetParam().input);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().display(), GetParam().error);
}

// Directory errors are placed within the compact raw, not the outer text: `{"space":"s"}` is 13
// characters, so both the plain and the spaced body fail at column 13, and the second `version`
// key ends at column 34 of raw. A syntax error inside the body is met while the outer text is
// read: in `{"body":{"a":[1,}]}` the stray `}` is column 17 of that text.
INSTANTIATE_TEST_SUITE_P(
    Table, SignedDirectoryErrorTest,
    ::testing::Values(
        SignedCase{R"({"body":{"space":"s"},"sig":"00"})",
                   "missing field `version` at line 1 column 13"},
        SignedCase{R"({"body" : {  "space" : "s" } , "sig":"00"})",
                   "missing field `version` at line 1 column 13"},
        SignedCase{R"({"body":null,"sig":"00"})",
                   "invalid type: null, expected struct Directory at line 1 column 4"},
        SignedCase{R"({"body":{"space":"a","space":"b","version":1},"sig":"00"})",
                   "duplicate field `space` at line 1 column 20"},
        SignedCase{R"({"body":{"space":"a","version":1,"version":2,"persons":[],"devices":[]},"sig":"00"})",
                   "duplicate field `version` at line 1 column 34"},
        // The outer record's own errors are placed in the outer text.
        SignedCase{R"({"body":{}})", "missing field `sig` at line 1 column 11"},
        SignedCase{R"({"sig":"00"})", "missing field `body` at line 1 column 12"},
        SignedCase{R"(["00"])",
                   "invalid length 1, expected struct SignedDirectoryIn with 2 elements at line 1 "
                   "column 6"},
        SignedCase{R"({"body":{},"sig":5})",
                   "invalid type: integer `5`, expected a string at line 1 column 18"},
        SignedCase{R"({"body":{"a":[1,}]},"sig":"00"})", "expected value at line 1 column 17"},
        SignedCase{R"("x")",
                   "invalid type: string \"x\", expected struct SignedDirectoryIn at line 1 "
                   "column 3"}));

// From buffered content the outer record has no text, so its own errors carry no position, while
// errors inside the body are still placed within raw.
TEST(SignedDirectoryTest, BufferedErrorsHaveNoOuterPosition) {
  auto c = json::Content::from_str(R"({"body":{"space":"s"},"sig":"00"})");
  EXPECT_EQ(SignedDirectory::from_content(c->view()).error().display(),
            "missing field `version` at line 1 column 13");
  auto no_sig = json::Content::from_str(R"({"body":{}})");
  EXPECT_EQ(SignedDirectory::from_content(no_sig->view()).error().display(),
            "missing field `sig`");
  // A number that is not finite cannot be written as JSON: the body is refused.
  json::OrderedValue::Object members;
  members.emplace_back("body", json::OrderedValue(std::numeric_limits<double>::infinity()));
  members.emplace_back("sig", json::OrderedValue("00"));
  json::Content inf(json::OrderedValue(std::move(members)));
  EXPECT_EQ(SignedDirectory::from_content(inf.view()).error().display(), "número");
}

TEST(SignedDirectoryTest, DiagnosticShowsBodySigAndRaw) {
  // The array form of the body is kept as an array in raw; settings are absent, so the body holds
  // the default-built values.
  auto sd = SignedDirectory::from_str(R"({"body":["s",1,[],[]],"sig":"00"})");
  ASSERT_TRUE(sd);
  EXPECT_EQ(sd->diag(),
            R"(SignedDirectory { body: Directory { space: "s", version: 1, persons: [], devices: [], )"
            R"(settings: SpaceSettings { ai_default: All, read_receipts: false, ai_engine: "" } }, )"
            R"(sig: "00", raw: Some("[\"s\",1,[],[]]") })");
}

}  // namespace
}  // namespace model
