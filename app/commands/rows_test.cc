// The bodies built so far, through dispatch, on real stores: a space joined in a temp folder
// with the core's fixture peers.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "app/commands/lists.h"
#include "app/commands/testing_dispatch.h"
#include "app/lib/testing_app.h"
#include "core/client/meta.h"
#include "core/client/messaging/channels.h"
#include "core/invite_link/invite_link.h"
#include "core/client/messaging/reading.h"

namespace {

using Answer = shell::Reply::Answer;

// Each test reaches a command body only through call(name, args JSON), which returns the Answer's
// ok flag and text; state_ and call come from the dispatch fixture.
class RowsTest : public apptest::DispatchTest {};

TEST_F(RowsTest, SpacesCountUnreadChannelsAndAllMentions) {
  auto space = apptest::join(*state_, "s1", "Acme",
                             {{"c-general", "public"}, {"c-quiet", "public"}, {"c-eva", "dm"}});
  ASSERT_TRUE(space.client);
  // Muting before Eva writes makes the one unread message in c-quiet the case the count has to
  // leave out.
  ASSERT_TRUE(client::set_muted(*space.client, "c-quiet", true));
  // Four unread messages in all, three of them in the DM, give unread 1 and mentions 3: unread
  // counts channels, not messages.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(apptest::eva_writes(space, "c-eva", "hola"));
  ASSERT_TRUE(apptest::eva_writes(space, "c-quiet", "shh"));
  // The muted channel's unread does not count as a channel; the DM's three are mentions.
  EXPECT_EQ(call("spaces", "{}").text,
            R"([{"id":"s1","name":"Acme","unread":1,"mentions":3,"state":"not_joined","me":"Ana"}])");
}

// The joined space is one company; Ana is admin, and it is current only because current_space
// names s1 before the call.
TEST_F(RowsTest, CompaniesCountPeopleWithALiveDevice) {
  auto space = apptest::join(*state_, "s1", "Acme", {});
  ASSERT_TRUE(space.client);
  // body_companies compares each space with current_space, so without this the current flag would
  // be false.
  state_->current_space.exchange("s1");
  const Answer a = call("companies", "{}");
  ASSERT_TRUE(a.ok) << a.text;
  auto v = json::Value::from_str(a.text);
  ASSERT_TRUE(v && v->is_array() && v->as_array().size() == 1) << a.text;
  const json::Value& c = v->as_array()[0];
  EXPECT_EQ(c.find("me")->as_string(), "Ana");
  EXPECT_TRUE(c.find("admin")->as_bool());
  EXPECT_TRUE(c.find("current")->as_bool());
  // The count is compared as JSON text; the next test shows it falling from 2 to 1 when Eva's only
  // device is revoked.
  EXPECT_EQ(c.find("people")->to_string(), "2");
  EXPECT_TRUE(c.find("ai")->is_null());
}

// Replaces the joined directory with one holding the same two people, signed by the space's
// anchor, where Eva's single device is revoked.
TEST_F(RowsTest, CompaniesLeaveOutPeopleWithOnlyRevokedDevices) {
  using namespace client::testing;
  auto space = apptest::join(*state_, "s1", "Acme", {});
  ASSERT_TRUE(space.client);
  client::Client& c = *space.client;
  model::Directory dir;
  dir.space = "s1";
  dir.version = 2;
  dir.persons = {person("p-ana", "Ana", model::Role::admin), person("p-eva", "Eva", model::Role::member)};
  dir.devices = {device(c.device_key(), base::hex_encode(c.keys().box_public), "p-ana"),
                 device(space.eva->device_key(), space.eva->box_public_hex(), "p-eva")};
  // Eva keeps her person entry; only her device is marked, so the drop in people comes from the
  // device rule alone.
  dir.devices[1].revoked = true;
  // set_directory takes the signed form, so the directory is signed by the anchor first.
  ASSERT_TRUE(set_directory(c, space.anchor->sign(dir)));
  const Answer a = call("companies", "{}");
  auto v = json::Value::from_str(a.text);
  ASSERT_TRUE(v && v->is_array() && v->as_array().size() == 1) << a.text;
  EXPECT_EQ(v->as_array()[0].find("people")->to_string(), "1");
}

// A space that is only adopted from the pending one has no directory yet; the snapshot still
// answers with empty lists, default settings and null route and me.
TEST_F(RowsTest, SnapshotOfASpaceNotJoinedYet) {
  // pending_or_create must come first: adopt_pending gives the existing pending space the id S1.
  ASSERT_TRUE(spaces::pending_or_create(*state_->spaces));
  ASSERT_TRUE(spaces::adopt_pending(*state_->spaces, "S1"));
  const Answer a = call("snapshot", R"({"space":"S1"})");
  ASSERT_TRUE(a.ok) << a.text;
  auto v = json::Value::from_str(a.text);
  ASSERT_TRUE(v && v->is_object()) << a.text;
  // Each list is compared by its JSON text against the empty array.
  for (const char* key : {"persons", "devices", "channels"}) EXPECT_EQ(v->find(key)->to_string(), "[]") << key;
  const json::Value* settings = v->find("settings");
  ASSERT_TRUE(settings != nullptr);
  EXPECT_EQ(settings->find("ai_default")->as_string(), "all");
  EXPECT_FALSE(settings->find("read_receipts")->as_bool());
  EXPECT_EQ(settings->find("ai_engine")->as_string(), "");
  EXPECT_FALSE(v->find("ai_member")->as_bool());
  EXPECT_TRUE(v->find("route")->is_null());
  EXPECT_TRUE(v->find("me")->is_null());
}

// The same react arguments twice add Ana's reaction and then take it away; an unknown space
// answers with the text no_space.
TEST_F(RowsTest, ReactTogglesAndUnknownSpaceIsNoSpace) {
  auto space = apptest::join(*state_, "s1", "Acme", {{"c-general", "public"}});
  ASSERT_TRUE(space.client);
  ASSERT_TRUE(apptest::eva_writes(space, "c-general", "hola"));
  // At most ten messages from the newest; exactly one is expected, since only Eva's single message
  // is in the channel.
  auto msgs = client::messages(*space.client, "c-general", std::nullopt, 10);
  ASSERT_TRUE(msgs && msgs->size() == 1);
  const std::string args = R"({"space":"s1","id":")" + msgs->front().id + R"(","emoji":"👍"})";
  // Reads the messages again on each call, so it shows the reactions after each react.
  auto reactions = [&] { return client::messages(*space.client, "c-general", std::nullopt, 10)->front().reactions; };
  EXPECT_EQ(call("react", args).text, "null");
  // The reaction is filed under Ana's person id p-ana, not under her name.
  EXPECT_EQ(reactions(), (std::map<std::string, std::vector<std::string>>{{"👍", {"p-ana"}}}));
  EXPECT_EQ(call("react", args).text, "null");
  EXPECT_TRUE(reactions().empty());
  // The message id and emoji here are never looked up: the unknown space alone decides the answer.
  EXPECT_EQ(call("react", R"({"space":"zz","id":"m","emoji":"x"})").text, "no_space");
}

// A two-company link: the first carries the joined space's anchor key in upper case, the second a
// key that matches no space.
TEST_F(RowsTest, ParseLinkMarksCompaniesAlreadyJoinedIgnoringCase) {
  auto space = apptest::join(*state_, "s1", "Acme", {});
  ASSERT_TRUE(space.client);
  auto info = client::space_info(*space.client);
  ASSERT_TRUE(info);
  std::string upper = info->anchor_key;
  // std::toupper takes the value as unsigned char, since a negative char is undefined behaviour
  // there.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  invite_link::InviteLink a{.n = "Acme", .k = upper, .a = {"127.0.0.1:4000"}, .c = "1234 5678", .e = 7, .p = "Ana"};
  invite_link::InviteLink b{.n = "Zeta", .k = std::string(64, 'c'), .a = {"127.0.0.1:4001"}, .c = "8765 4321", .e = 9};
  auto payload = invite_link::encode_multi_payload(invite_link::MultiLink{.m = {a, b}});
  ASSERT_TRUE(payload);
  const Answer got = call("parse_link", R"({"text":")" + invite_link::app_link(*payload) + R"("})");
  auto v = json::Value::from_str(got.text);
  ASSERT_TRUE(v && v->is_object()) << got.text;
  // With the first link's name, person and expiry on top, the expected code is empty even though
  // both links carry one.
  EXPECT_EQ(v->find("code")->as_string(), "");
  EXPECT_EQ(v->find("name")->as_string(), "Acme");
  EXPECT_EQ(v->find("person")->as_string(), "Ana");
  EXPECT_EQ(v->find("expires")->to_string(), "7");
  const auto& companies = v->find("companies")->as_array();
  ASSERT_EQ(companies.size(), 2u);
  // already is true for the upper-cased key, so keys are matched without regard to case.
  EXPECT_TRUE(companies[0].find("already")->as_bool());
  EXPECT_FALSE(companies[1].find("already")->as_bool());
  // A company not yet joined gets a web link of its own entry alone, encoded as a single link.
  EXPECT_EQ(companies[1].find("link")->as_string(), invite_link::web_link(invite_link::encode_payload(b)));
}

// One row: the JSON text read, the mode expected when reading succeeds, and whether it succeeds.
struct AiModeCase {
  const char* json;  // nullptr: the key is absent
  std::optional<model::AiMode> want;
  bool ok;
};

class ReadAiModeTest : public ::testing::TestWithParam<AiModeCase> {};

// read_ai_mode takes a pointer, so an absent key is passed as nullptr and a present null as a null
// value; both read as no mode.
TEST_P(ReadAiModeTest, NameOrOneKeyObject) {
  const auto& c = GetParam();
  std::optional<json::Value> v;
  // Every non-null row is valid JSON, so the parse result is dereferenced without a check.
  if (c.json) v = *json::Value::from_str(c.json);
  auto got = commands::read_ai_mode(v ? &*v : nullptr);
  ASSERT_EQ(got.has_value(), c.ok) << c.json;
  // The mode is compared only for rows that read; failing rows check nothing beyond the failure.
  if (c.ok) { EXPECT_EQ(*got, c.want); }
}

// Accepted: a mode name, or an object whose one key is the name with a null value. Rejected: an
// unknown name, a number, or an object whose value is not null.
INSTANTIATE_TEST_SUITE_P(Table, ReadAiModeTest, ::testing::Values(
    AiModeCase{R"("mentions")", model::AiMode::mentions, true},
    AiModeCase{R"({"none":null})", model::AiMode::none, true},
    AiModeCase{"null", std::nullopt, true},
    AiModeCase{nullptr, std::nullopt, true},
    AiModeCase{R"("x")", std::nullopt, false},
    AiModeCase{"3", std::nullopt, false},
    AiModeCase{R"({"all":1})", std::nullopt, false}));

}  // namespace
