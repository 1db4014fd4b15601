/*
 * Tests apply_channel_event across creates, updates, member changes, untouched kinds and failures.
 * It also tests the closing of call and screen-share records and the key label format. Every event
 * comes from one helper that fixes channel, author and time, so the state a create builds can be
 * checked against them.
 */
#include "core/channel/channel_event.h"

#include <gtest/gtest.h>

namespace {

// `body` must be valid JSON, because the parse result is dereferenced without a check.
model::Event event(model::EventKind kind, const char* body) {
  model::Event ev;
  ev.channel = "c1";
  ev.person = "p-ana";
  ev.ts = 1700;
  ev.kind = kind;
  ev.body = *json::Value::from_str(body);
  return ev;
}

// A private channel "x" with the single member "a", the base state that most tests change.
model::ChannelState created() {
  auto s = channel::apply_channel_event(
      std::nullopt, event(model::EventKind::channel_create,
                          R"({"kind":"private","name":"x","members":["a"],"ai_mode":"none"})"));
  EXPECT_TRUE(s) << s.error().display();
  return **s;
}

TEST(ApplyChannelEventTest, CreateBuildsTheStateFromBodyAndEvent) {
  auto s = created();
  EXPECT_EQ(s.id, "c1");
  EXPECT_EQ(s.kind, model::ChannelType::private_);
  EXPECT_EQ(s.created_by, "p-ana");
  EXPECT_EQ(s.created, 1700);
  EXPECT_EQ(s.members, std::vector<std::string>{"a"});
  auto again = channel::apply_channel_event(
      s, event(model::EventKind::channel_create, R"({"kind":"public","name":"y","ai_mode":"all"})"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "el canal ya existe");
}

TEST(ApplyChannelEventTest, UpdateNeverUndeletes) {
  auto s = created();
  auto del = channel::apply_channel_event(
      s, event(model::EventKind::channel_update, R"({"deleted":true,"name":"z"})"));
  ASSERT_TRUE(del);
  EXPECT_TRUE((*del)->deleted);
  EXPECT_EQ((*del)->name, "z");
  auto back = channel::apply_channel_event(
      *del, event(model::EventKind::channel_update, R"({"deleted":false})"));
  ASSERT_TRUE(back);
  EXPECT_TRUE((*back)->deleted);
}

TEST(ApplyChannelEventTest, MembersAddOnceThenRemoveAllOccurrences) {
  auto s = created();
  // "b" is added once despite repeating, "c" is added and then removed, and "a" is removed: only
  // "b" remains.
  auto m = channel::apply_channel_event(
      s, event(model::EventKind::channel_members, R"({"add":["b","b","c"],"remove":["a","c"]})"));
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->members, std::vector<std::string>{"b"});
}

TEST(ApplyChannelEventTest, MembersTable) {
  const struct {
    std::vector<std::string> before;
    const char* body;
    std::vector<std::string> after;
  } cases[] = {
      {{}, R"({"add":["b","b"]})", {"b"}},
      {{"a", "z"}, R"({"add":["y","b"]})", {"a", "z", "y", "b"}},
      {{"a", "b"}, R"({"remove":["q"]})", {"a", "b"}},
      {{"a", "b", "a"}, R"({"remove":["a"]})", {"b"}},
      {{"a"}, R"({"add":["c"],"remove":["c"]})", {"a"}},
      {{"a"}, "{}", {"a"}},
  };
  // Each case starts from a fresh created state with its own member list.
  for (const auto& c : cases) {
    auto s = created();
    s.members = c.before;
    auto m = channel::apply_channel_event(s, event(model::EventKind::channel_members, c.body));
    ASSERT_TRUE(m) << c.body;
    EXPECT_EQ((*m)->members, c.after) << c.body;
    (*m)->members = s.members;
    // Once the old members are copied back, the whole state must equal the input, which shows that
    // members are the only field touched.
    EXPECT_EQ(**m, s) << "only the members change: " << c.body;
  }
}

TEST(ApplyChannelEventTest, DefaultsEmptyUpdatesAndOtherKinds) {
  auto bare = channel::apply_channel_event(
      std::nullopt,
      event(model::EventKind::channel_create, R"({"kind":"public","name":"n","ai_mode":"all"})"));
  // A create without topic or members leaves the topic and members empty and both flags false.
  ASSERT_TRUE(bare && *bare);
  EXPECT_EQ((*bare)->topic, "");
  EXPECT_TRUE((*bare)->members.empty());
  EXPECT_FALSE((*bare)->archived || (*bare)->deleted);

  auto s = created();
  // An empty update body changes nothing.
  auto same = channel::apply_channel_event(s, event(model::EventKind::channel_update, "{}"));
  ASSERT_TRUE(same);
  EXPECT_EQ(**same, s);
  auto topic = channel::apply_channel_event(
      s, event(model::EventKind::channel_update, R"({"topic":"t","archived":true})"));
  ASSERT_TRUE(topic);
  EXPECT_EQ((*topic)->topic, "t");
  EXPECT_TRUE((*topic)->archived);
  EXPECT_EQ((*topic)->name, s.name);

  // Kinds other than the three channel events pass the state through, present or absent, and their
  // body is never read.
  for (auto kind : {model::EventKind::msg, model::EventKind::key_share}) {
    auto kept = channel::apply_channel_event(s, event(kind, R"({"text":"x"})"));
    ASSERT_TRUE(kept);
    EXPECT_EQ(**kept, s);
    auto absent = channel::apply_channel_event(std::nullopt, event(kind, "{}"));
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
  }
}

TEST(ApplyChannelEventTest, UnknownChannelAndBadBodiesFail) {
  // Update and members events need an existing channel. That check comes before the body is read,
  // so the empty body plays no part.
  for (auto kind : {model::EventKind::channel_update, model::EventKind::channel_members}) {
    auto r = channel::apply_channel_event(std::nullopt, event(kind, "{}"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "canal desconocido");
  }
  // A create body lacking kind and ai_mode fails.
  EXPECT_FALSE(channel::apply_channel_event(
      std::nullopt, event(model::EventKind::channel_create, R"({"name":"x"})")));
}

TEST(RebuildRecordTest, ClosingEmptiesAddressesRelaysAndToken) {
  // The aggregate is filled positionally, so it follows model::Call's field order. The non-empty
  // values let the test see which fields closing clears.
  model::Call c{"k", "live", "audio", "dev", {"1.2.3.4:5"}, {"r"}, "tok", {"p"}, 10, {}, true, true};
  auto closed = call::rebuild_record(c, "ended", 99);
  EXPECT_EQ(closed.state, "ended");
  EXPECT_EQ(closed.ended, 99);
  EXPECT_TRUE(closed.addrs.empty() && closed.relays.empty() && closed.token.empty());
  EXPECT_EQ(closed.ring, c.ring);
  EXPECT_EQ(closed.started, 10);
  EXPECT_TRUE(closed.takeover && closed.ai);
  // Same for model::ScreenShare: `source` must survive closing while the address, relay and token
  // fields are cleared.
  model::ScreenShare s{"s", "live", "dev", {"a"}, "tok", "src", 5, {}, true, true, {"r"}};
  auto ended = screen::rebuild_record(s, 7);
  EXPECT_EQ(ended.state, "ended");
  EXPECT_EQ(ended.ended, 7);
  EXPECT_TRUE(ended.addrs.empty() && ended.relays.empty() && ended.token.empty());
  EXPECT_EQ(ended.source, "src");
}

TEST(KeyLabelTest, IsChannelAndDecimalEpoch) {
  EXPECT_EQ(channel::key_label("c-secret", 0), "vokra key|c-secret|0");
  // The largest uint32 epoch prints as its full decimal value.
  EXPECT_EQ(channel::key_label("c", 4294967295u), "vokra key|c|4294967295");
}

}  // namespace
