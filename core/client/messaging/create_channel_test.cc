// Channel creation on a real store: this device `a` of Ana (admin), Bob (member) with a live,
// a revoked and a broken-box-key device, Carol (removed from the space) with a device, and the
// AI. The anchor's verdict is played by ingesting the pushed events or marking them rejected.
#include "core/client/messaging/create_channel.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/crypto/sealed_box.h"
#include "base/log.h"
#include "core/channel/channel_event.h"
#include "core/channel/names.h"
#include "core/client/codec.h"
#include "core/client/events/append.h"
#include "core/client/events/ingest.h"
#include "core/client/meta.h"
#include "core/client/sql.h"
#include "core/client/testing/fixtures.h"
#include "core/store/rows.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace client::testing;
using model::ChannelType;

class CreateChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` replaces the `XXXXXX` in place with a unique suffix, so each test gets its own
    // store root, which `TearDown` removes.
    char tmpl[] = "/tmp/vokra-chan-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    a_ = open_client("a");
    dir_.space = "s1";
    dir_.version = 1;
    auto carol = person("p-carol", "Carol", model::Role::member);
    // Carol is marked inactive, while her device stays unrevoked in the list. Only the person's
    // active flag can keep her device from getting a key.
    carol.active = false;
    dir_.persons = {person("p-ana", "Ana", model::Role::admin),
                    person("p-bob", "Bob", model::Role::member), carol,
                    person("p-ia", "Asistente", model::Role::ia)};
    dir_.settings.ai_default = model::AiMode::mentions;
    // Bob's old device is revoked but keeps a valid box key, so only the revoked flag excludes it.
    auto revoked = device(bob_old_.device_key(), bob_old_.box_public_hex(), "p-bob");
    revoked.revoked = true;
    // The box key is shortened by two hex characters, so it no longer reads as a key while the
    // device stays live.
    auto broken = device(bob_broken_.device_key(), bob_broken_.box_public_hex().substr(2), "p-bob");
    // Bob's live box key is derived from `bob_box_`, so the tests can open his sealed copy with
    // that secret.
    dir_.devices = {device(a_->device_key(), base::hex_encode(a_->keys().box_public), "p-ana"),
                    device(bob_.device_key(), base::hex_encode(bob_box_pub()), "p-bob"), revoked,
                    broken, device(carol_.device_key(), carol_.box_public_hex(), "p-carol")};
    ASSERT_TRUE(join(*a_, anchor_.space_info("s1", "Acme"), "p-ana", anchor_.sign(dir_)));
    // Online state with `caught_ups` at 1 lets `start_channel` pass its connection check. A direct
    // conversation does not wait for history unless a test changes `caught_ups_at_connect`.
    client::set_connection_state(*a_, client::ConnectionState::online);
    a_->caught_ups.store(1);  // the live connection's history is in
  }
  void TearDown() override {
    // The fixture's reference to the client is dropped before its directory is deleted.
    a_.reset();
    fs::remove_all(root_);
  }

  std::shared_ptr<client::Client> open_client(const std::string& name) {
    auto c = client::open({root_ / name, "host", "linux", "Vokra test"});
    EXPECT_TRUE(c) << c.error().display();
    return *c;
  }
  crypto::PublicKey bob_box_pub() const { return crypto::x25519_public(bob_box_); }

  // The anchor accepts every pending own event and hands it back.
  void accept_pending() {
    // Takes at most 100 pending own events, numbers them as the anchor would and ingests them, so
    // their channels become stored.
    auto pending = client::pending_own_events(*a_, 100);
    ASSERT_TRUE(pending);
    ASSERT_TRUE(client::ingest_events(*a_, anchor_.number(*pending), true));
  }
  std::string query(const std::string& sql) {
    std::lock_guard lock(a_->store_mutex());
    auto st = a_->db().prepare(sql);
    EXPECT_TRUE(st) << st.error().display();
    // Rows are joined by newlines, and a NULL or unreadable first column shows as "NULL". For
    // example, `count(*)` on an empty table gives "0".
    std::string out;
    while (*st->step()) {
      if (!out.empty()) out += "\n";
      auto t = st->opt_text(0);
      out += t && *t ? **t : "NULL";
    }
    return out;
  }
  void exec(const std::string& sql) {
    std::lock_guard lock(a_->store_mutex());
    ASSERT_TRUE(a_->db().exec(sql));
  }
  void set_me(model::Role role) {
    // `persons[0]` is Ana, this device's person. The version goes up by one, for example 1 to 2,
    // before the directory is signed again.
    dir_.persons[0].role = role;
    dir_.version++;
    ASSERT_TRUE(set_directory(*a_, anchor_.sign(dir_)));
  }

  // Runs create_channel while `verdict` plays the anchor after the events are appended.
  base::Result<std::string> run_create(client::NewChannel req, std::function<void()> verdict,
                                       std::chrono::milliseconds wait = client::kChannelVerdictWait) {
    // Both coroutines share one io_context. `run` returns once `create_channel` has finished and
    // the verdict coroutine has fired.
    asio::io_context io;
    std::optional<base::Result<std::string>> out;
    asio::co_spawn(io, client::create_channel(a_, std::move(req), wait),
                   [&](std::exception_ptr e, base::Result<std::string> r) {
                     // An exception from `create_channel` is rethrown out of `io.run`, so it fails
                     // the test instead of leaving `out` empty.
                     if (e) std::rethrow_exception(e);
                     out = std::move(r);
                   });
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // 120 ms is after the events are appended and spans a few 50 ms polls, so the verdict
          // lands while `create_channel` is still polling.
          asio::steady_timer t(io, std::chrono::milliseconds(120));
          co_await t.async_wait(asio::use_awaitable);
          if (verdict) verdict();
        },
        asio::detached);
    io.run();
    return std::move(*out);
  }

  fs::path root_;
  std::shared_ptr<client::Client> a_;
  FakeAnchor anchor_;
  model::Directory dir_;
  Key32 bob_box_ = random_key();
  DeviceFixture bob_{"p-bob", random_key(), bob_box_};
  DeviceFixture bob_old_{"p-bob"};
  DeviceFixture bob_broken_{"p-bob"};
  DeviceFixture carol_{"p-carol"};
};

TEST_F(CreateChannelTest, RefusalsComeInTheirOrder) {
  struct Case {
    const char* what;
    ChannelType kind;
    std::vector<std::string> members;
    std::string name;
    std::string error;
  };
  // The cases show the precedence of checks. An unknown id gives "unknown_person" even in a direct
  // conversation with two others. Two known others give the count error. A whitespace-only name is
  // blank after trimming, and 81 characters is too long.
  const std::vector<Case> cases = {
      {"unknown member before the dm count", ChannelType::dm, {"p-bob", "p-zed"}, "", "unknown_person"},
      {"dm with nobody", ChannelType::dm, {}, "", "directo con una persona"},
      {"dm with two others", ChannelType::dm, {"p-bob", "p-ia"}, "", "directo con una persona"},
      {"private with a stranger", ChannelType::private_, {"p-zed"}, "x", "unknown_person"},
      {"blank name", ChannelType::public_, {}, " \t ", "channel_name_empty"},
      {"long name", ChannelType::private_, {}, std::string(81, 'n'), "channel_name_long"},
  };
  for (const auto& c : cases) {
    auto r = client::start_channel(*a_, {c.kind, c.name, "", c.members});
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().display(), c.error) << c.what;
  }
  // No refusal leaves an event or a stored key behind.
  EXPECT_EQ(query("SELECT count(*) FROM events"), "0");
  EXPECT_EQ(query("SELECT count(*) FROM keys"), "0");

  set_me(model::Role::ia);
  // `p-zed` is unknown, so getting the AI error proves the AI check comes before the person
  // lookup.
  auto ai = client::start_channel(*a_, {ChannelType::dm, "", "", {"p-zed"}});
  EXPECT_EQ(ai.error().display(), "la IA no crea canales");

  ASSERT_TRUE(set_directory(*a_, anchor_.sign(dir_)));
  // Clearing the cached directory yields "sin directorio" on the next call.
  a_->directory.exchange(nullptr);
  EXPECT_EQ(client::start_channel(*a_, {ChannelType::public_, "x", "", {}}).error().display(),
            "sin directorio");
  // A connecting state counts as offline. That check comes before the directory check, since the
  // directory is still cleared here.
  client::set_connection_state(*a_, client::ConnectionState::connecting);
  EXPECT_EQ(client::start_channel(*a_, {ChannelType::public_, "x", "", {}}).error().display(),
            "offline");
}

TEST_F(CreateChannelTest, PrivateKeyReachesOnlyReadableDevicesOfActiveMembers) {
  // The name is trimmed to "plan". The creator is appended after the listed members, so the
  // members come out as bob, carol, ana.
  auto r = client::start_channel(*a_, {ChannelType::private_, "  plan  ", "t", {"p-bob", "p-carol"}});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_FALSE(r->existed);
  EXPECT_EQ(r->id.size(), 16u);

  auto create = model::ChannelCreate::from_value(*json::Value::from_str(
      query("SELECT raw FROM events WHERE kind='channel.create'")).value().find("body")).value();
  EXPECT_EQ(create.name, "plan");
  EXPECT_EQ(create.members, (std::vector<std::string>{"p-bob", "p-carol", "p-ana"}));
  EXPECT_EQ(create.ai_mode, model::AiMode::mentions);

  auto raw = json::Value::from_str(query("SELECT raw FROM events WHERE kind='key.share'"));
  ASSERT_TRUE(raw);
  auto share = model::KeyShare::from_value(*raw->find("body"));
  ASSERT_TRUE(share) << share.error().display();
  std::vector<std::string> holders;
  // The keys map is walked in order and compared with a sorted list. Only Ana's and Bob's live
  // devices get copies: the revoked device, the one with the short box key and Carol's are
  // excluded.
  for (const auto& [k, v] : share->keys) holders.push_back(k);
  std::vector<std::string> want = {a_->device_key(), bob_.device_key()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(holders, want);

  auto stored = client::decode_base64(query("SELECT key FROM keys WHERE channel='" + r->id + "' AND epoch=0"));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 32u);
  auto box = client::decode_base64(share->keys.at(bob_.device_key()));
  ASSERT_TRUE(box);
  const auto label = channel::key_label(r->id, 0);
  // Opening Bob's copy with his box secret and the channel's epoch 0 label, and matching the
  // stored key, shows that the shared copy is that key.
  auto opened = crypto::sealed_box_open(bob_box_, *box, base::as_bytes(label));
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_TRUE(std::equal(stored->begin(), stored->end(), opened->data(), opened->data() + opened->size()));
}

TEST_F(CreateChannelTest, DirectConversationIdIsSharedAndReused) {
  // Until the connection's history is stored the other side's conversation may still come.
  a_->caught_ups_at_connect.store(a_->caught_ups.load());
  auto early = run_create({ChannelType::dm, "", "", {"p-bob"}}, nullptr, std::chrono::milliseconds(300));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().display(), "timeout");
  EXPECT_EQ(query("SELECT count(*) FROM events"), "0");
  // Counting one more catch-up marks the connection's history as stored, so the next direct
  // conversation proceeds.
  a_->caught_ups.fetch_add(1);

  auto first = run_create({ChannelType::dm, "ignored", "", {"p-bob"}}, [&] { accept_pending(); });
  ASSERT_TRUE(first) << first.error().display();
  // The id is the same whichever person comes first, so both sides reach the same conversation.
  EXPECT_EQ(*first, channel::dm_id("p-ana", "p-bob"));
  EXPECT_EQ(*first, channel::dm_id("p-bob", "p-ana"));
  auto create = model::ChannelCreate::from_value(*json::Value::from_str(
      query("SELECT raw FROM events WHERE kind='channel.create'")).value().find("body")).value();
  EXPECT_EQ(create.name, "");
  EXPECT_EQ(create.ai_mode, model::AiMode::none);
  EXPECT_EQ(create.members, (std::vector<std::string>{"p-ana", "p-bob"}));

  const auto events = query("SELECT count(*) FROM events");
  // A second start finds the stored conversation, reports `existed` and appends nothing, as the
  // unchanged event count shows.
  auto again = client::start_channel(*a_, {ChannelType::dm, "", "", {"p-bob"}});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->existed);
  EXPECT_EQ(again->id, *first);
  EXPECT_EQ(query("SELECT count(*) FROM events"), events);

  // With the AI the conversation follows the space's default.
  auto with_ai = client::start_channel(*a_, {ChannelType::dm, "", "", {"p-ia"}});
  ASSERT_TRUE(with_ai);
  EXPECT_NE(query("SELECT raw FROM events WHERE kind='channel.create' AND channel='" + with_ai->id + "'")
                .find("\"ai_mode\":\"mentions\""),
            std::string::npos);
}

TEST_F(CreateChannelTest, VerdictRejectionOrTimeout) {
  auto rejected = run_create({ChannelType::public_, "ventas", "", {}}, [&] {
    // State 3 with an error text stands for the anchor's rejection, and that text becomes the
    // returned error.
    exec("UPDATE events SET state=3, error='nombre repetido' WHERE kind='channel.create'");
  });
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().display(), "nombre repetido");

  // An anchor that accepts without sending the event back: the own event is applied.
  auto accepted = run_create({ChannelType::public_, "compras", "", {}}, [&] {
    // State 1 with a number stands for an acceptance whose event never comes back. The own event
    // is applied, and the channel row holds "compras".
    exec("UPDATE events SET state=1, n=7 WHERE kind='channel.create' AND state=0");
  });
  ASSERT_TRUE(accepted) << accepted.error().display();
  EXPECT_EQ(query("SELECT json_extract(json,'$.name') FROM channels WHERE id='" + *accepted + "'"), "compras");

  auto timed_out = run_create({ChannelType::public_, "otro", "", {}}, nullptr,
                              std::chrono::milliseconds(300));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().display(), "timeout");
  // Both events stay queued for the writer.
  EXPECT_EQ(query("SELECT count(*) FROM events WHERE state=0 AND channel=(SELECT channel FROM "
                  "events WHERE kind='channel.create' AND state=0)"),
            "2");
}

TEST_F(CreateChannelTest, GeneralOnlyForAdminsWithoutAPublicChannel) {
  // Ana is an admin and no channel exists, so "general" is missing.
  EXPECT_EQ(client::general_missing(*a_).value(), true);

  set_me(model::Role::member);
  EXPECT_EQ(client::general_missing(*a_).value(), false);
  set_me(model::Role::admin);

  exec("INSERT INTO meta(k,v) VALUES('general_done','1')");
  EXPECT_EQ(client::general_missing(*a_).value(), false);
  exec("DELETE FROM meta WHERE k='general_done'");

  // An own creation still queued or unanswered counts; one the anchor refused does not.
  auto own = json::Value::from_str(
      R"({"ai_mode":"all","kind":"public","members":[],"name":"general","topic":""})");
  // A pending own public creation suppresses "general". Once it is marked refused with state 3, it
  // no longer counts.
  ASSERT_TRUE(client::append_event(*a_, "c-own", model::EventKind::channel_create, *own,
                                   std::nullopt));
  EXPECT_EQ(client::general_missing(*a_).value(), false);
  exec("UPDATE events SET state=3 WHERE channel='c-own'");
  EXPECT_EQ(client::general_missing(*a_).value(), true);
  exec("DELETE FROM events WHERE channel='c-own'");

  // An archived public channel counts.
  auto body = json::Value::from_str(
      R"({"ai_mode":"all","kind":"public","members":[],"name":"viejo","topic":""})");
  auto upd = json::Value::from_str(R"({"archived":true})");
  // Bob's creation followed by an update that archives it still leaves one public channel, which
  // suppresses "general".
  ASSERT_TRUE(client::ingest_events(
      *a_,
      anchor_.number({bob_.sign("c-old", model::EventKind::channel_create, *body),
                      bob_.sign("c-old", model::EventKind::channel_update, *upd)}),
      true));
  EXPECT_EQ(query("SELECT count(*) FROM channels"), "1");
  EXPECT_EQ(client::general_missing(*a_).value(), false);
}

TEST_F(CreateChannelTest, TaskCreatesGeneralOnceAndRecordsIt) {
  // Each run starts the task plus an optional anchor acceptance after 150 ms. `io.run` returns
  // when both coroutines end.
  auto run_task = [&](bool accept) {
    asio::io_context io;
    asio::co_spawn(io, client::create_channel_task(a_), asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer t(io, std::chrono::milliseconds(150));
          co_await t.async_wait(asio::use_awaitable);
          if (accept) accept_pending();
        },
        asio::detached);
    io.run();
  };
  run_task(true);
  EXPECT_EQ(query("SELECT json_extract(json,'$.name') FROM channels"), "general");
  EXPECT_EQ(query("SELECT v FROM meta WHERE k='general_done'"), "1");
  const auto events = query("SELECT count(*) FROM events");
  // With `general_done` stored, the second run creates nothing, and the event count stays the
  // same.
  run_task(false);
  EXPECT_EQ(query("SELECT count(*) FROM events"), events);
}

}  // namespace
