/*
 * Tests for opening a space, persisting keys, cached meta, state notifications, leaving, task
 * starting, routes, caps, u64 parsing and meta accessors. Each test gets a fresh directory from
 * mkdtemp, with VOKRA_DATA pointing beneath it, and TearDown removes the whole tree. params()
 * always yields the same space folder, so a second open in a test reopens the same folder and
 * store.
 */
#include "core/client/client.h"

#include "base/crypto/key_file.h"
#include "core/client/meta.h"
#include "core/client/session_queue.h"
#include "core/store/migrate.h"
#include "core/store/rows.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

class ClientOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/vokra-client-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("VOKRA_DATA", (root_ / "data").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root_); }

  client::OpenParams params() const {
    // In OpenParams order: folder, device name, OS name, app label.
    return {root_ / "data" / "spaces" / "0123456789abcdef", "host", "linux", "Vokra 0.5.3"};
  }

  fs::path root_;
};

TEST_F(ClientOpenTest, CreatesTheSpaceFolderKeysAndStore) {
  auto c = client::open(params());
  ASSERT_TRUE(c) << c.error().display();
  const fs::path folder = params().folder;
  for (const char* name : {"identity.key", "box.key", "vokra.db", "outblobs", "files"}) {
    EXPECT_TRUE(fs::exists(folder / name)) << name;
  }
  struct stat st {};
  ASSERT_EQ(::stat((folder / "identity.key").c_str(), &st), 0);
  // The key file must be readable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ClientOpenTest, ReopeningKeepsTheDeviceKeys) {
  auto first = client::open(params());
  ASSERT_TRUE(first) << first.error().display();
  const auto signing = (*first)->keys().network.public_key;
  const auto box = (*first)->keys().box_public;
  // Releases this test's reference to the first Client before the same folder is opened again.
  first->reset();
  auto again = client::open(params());
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ((*again)->keys().network.public_key, signing);
  EXPECT_EQ((*again)->keys().box_public, box);
}

TEST_F(ClientOpenTest, AnUnreadableKeyFileFailsTheOpenAndStaysAsItWas) {
  fs::create_directories(params().folder);
  {
    std::FILE* f = std::fopen((params().folder / "identity.key").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("garbage", f);
    std::fclose(f);
  }
  auto c = client::open(params());
  ASSERT_FALSE(c);
  // 7 is the length of "garbage": the failed open does not rewrite the file.
  EXPECT_EQ(fs::file_size(params().folder / "identity.key"), 7u);
  // The open stops before store::migrate runs.
  EXPECT_FALSE(fs::exists(params().folder / "vokra.db"));
}

TEST_F(ClientOpenTest, ABoxKeyOfAnotherLengthFailsTheOpen) {
  fs::create_directories(params().folder);
  // Lengths one below and one above 32 each fail; every pass overwrites box.key with a validly
  // wrapped file.
  for (std::size_t len : {31u, 33u}) {
    const std::string plain(len, 'k');
    auto wrapped = crypto::wrap_key_file(base::as_bytes(plain));
    ASSERT_TRUE(wrapped);
    std::FILE* f = std::fopen((params().folder / "box.key").c_str(), "wb");
    std::fwrite(wrapped->data(), 1, wrapped->size(), f);
    std::fclose(f);
    auto c = client::open(params());
    ASSERT_FALSE(c);
    // The error names the file whose content has the wrong length.
    EXPECT_EQ(c.error().message(), "box.key");
  }
}

TEST_F(ClientOpenTest, StoredDirectoryMustReadStoredAvatarsMayNot) {
  {
    auto c = client::open(params());
    ASSERT_TRUE(c);
    std::lock_guard lock((*c)->store_mutex());
    // The avatars value is not JSON, while the space value is valid, so the reopen below should be
    // Connecting.
    ASSERT_TRUE(store::meta_put((*c)->db(), "avatars", "not json"));
    ASSERT_TRUE(store::meta_put((*c)->db(), "space", R"({"id":"s","name":"n","space_key":"00","anchor_key":"00","created":1})"));
  }
  auto c = client::open(params());
  ASSERT_TRUE(c) << c.error().display();
  // The unreadable avatars leave the cache empty instead of failing the open.
  EXPECT_FALSE((*c)->avatars.get());
  EXPECT_EQ(client::connection_state(**c), client::ConnectionState::connecting);
  {
    std::lock_guard lock((*c)->store_mutex());
    // An unparsable directory value, which must make the next open fail.
    ASSERT_TRUE(store::meta_put((*c)->db(), "directory", "{"));
  }
  c->reset();
  EXPECT_FALSE(client::open(params()));
}

// One fake serves as both Connection and Endpoint and records every close call.
struct FakeConn : client::Connection, client::Endpoint {
  std::vector<std::pair<std::uint64_t, std::string>> closes;
  void close(std::uint64_t code, std::string_view reason) override {
    closes.emplace_back(code, std::string(reason));
  }
};

TEST_F(ClientOpenTest, StatesNotifyOnlyOnChangeAndLeavingClosesTheSlots) {
  auto c = client::open(params());
  ASSERT_TRUE(c);
  auto rx = client::subscribe(**c);
  client::set_connection_state(**c, client::ConnectionState::online);
  // Setting the same state again must not send a second notification.
  client::set_connection_state(**c, client::ConnectionState::online);
  auto first = rx.try_receive();
  // Index 0 is the UiEvent alternative that serialises as a connection event.
  ASSERT_TRUE(first && first->index() == 0);
  EXPECT_EQ(client::ui_event_json(std::get<0>(*first)), R"({"state":"online","type":"connection"})");
  EXPECT_FALSE(rx.try_receive());

  auto conn = std::make_shared<FakeConn>();
  auto ep = std::make_shared<FakeConn>();
  auto sender = client::new_session_sender();
  (*c)->session.exchange(client::LiveSession{conn, sender});
  (*c)->endpoint.exchange(ep);
  // The push succeeds while a live session is in the slot.
  EXPECT_TRUE(client::push_msg(**c, wire::ClientMsg(wire::ClientMsg::Ping{})));
  client::mark_left(**c);
  EXPECT_TRUE((*c)->left());
  EXPECT_EQ(conn->closes, (std::vector<std::pair<std::uint64_t, std::string>>{{0, "left"}}));
  EXPECT_EQ(ep->closes.size(), 1u);
  // After leaving, the session slot is empty, so pushing through the client fails.
  EXPECT_FALSE(client::push_msg(**c, wire::ClientMsg(wire::ClientMsg::Ping{})));
  // The queue itself was closed, so even the sender this test still holds rejects messages.
  EXPECT_FALSE(client::try_send(sender, wire::ClientMsg(wire::ClientMsg::Ping{})));
  // kStateLeft is the byte of Offline.
  EXPECT_EQ((*c)->state(), client::kStateLeft);
  auto left = rx.try_receive();
  ASSERT_TRUE(left);
  EXPECT_EQ(client::ui_event_json(std::get<0>(*left)), R"({"state":"offline","type":"connection"})");
  client::mark_left(**c);  // without a session: still Offline, no second notification
  EXPECT_FALSE(rx.try_receive());
}

TEST_F(ClientOpenTest, StartRunsEachHookOnceAndRoutesShowOnlyOnline) {
  // Static, so the capture-less lambdas can reach the counters.
  static int browse = 0, session = 0;
  client::set_task_starters([](std::shared_ptr<client::Client>) { ++browse; },
                            [](std::shared_ptr<client::Client>) { ++session; });
  auto c = client::open(params());
  ASSERT_TRUE(c);
  client::start(*c);
  client::start(*c);
  EXPECT_EQ(browse, 1);
  EXPECT_EQ(session, 1);
  (*c)->route.exchange(client::AnchorRoute::tailscale);
  // A route is set, but the state is not online, so the code is 255.
  EXPECT_EQ(client::status_code(**c), 255);
  client::set_connection_state(**c, client::ConnectionState::online);
  // tailscale maps to 1 once online.
  EXPECT_EQ(client::status_code(**c), 1);
  (*c)->caps.exchange({"Persons", "persons "});
  EXPECT_FALSE(client::anchor_has_cap(**c, "persons"));
  // Without an admin identity and without an exact cap, persons stay disabled.
  EXPECT_FALSE(client::persons_enabled(**c));
  EXPECT_EQ(client::hello_caps(), (std::vector<std::string>{"avatars", "endpoints"}));
}

struct U64Case {
  const char* text;
  std::uint64_t want;
};
class MetaU64Test : public ::testing::TestWithParam<U64Case> {};
TEST_P(MetaU64Test, ParsesOrReadsZero) {
  EXPECT_EQ(store::parse_u64_or_zero(GetParam().text), GetParam().want);
}
// A leading "+" is accepted, while "-", trailing characters, empty text and a bare "+" read as 0.
// The maximum u64 parses, and one above it overflows to 0.
INSTANTIATE_TEST_SUITE_P(Table, MetaU64Test,
                         ::testing::Values(U64Case{"12", 12}, U64Case{"+12", 12}, U64Case{"-1", 0},
                                           U64Case{"12a", 0}, U64Case{"", 0}, U64Case{"+", 0},
                                           U64Case{"18446744073709551615", 18446744073709551615u},
                                           U64Case{"18446744073709551616", 0}));

TEST_F(ClientOpenTest, MetaAccessorsAndTheirErrors) {
  auto c = client::open(params());
  ASSERT_TRUE(c);
  auto& cl = **c;
  // Before joining, my_person fails with this fixed text.
  EXPECT_EQ(client::my_person(cl).error().message(), "no unido");
  ASSERT_TRUE(client::set_anchor_hosts(cl, {"a", "b"}));
  {
    std::lock_guard lock(cl.store_mutex());
    // The host list is stored as a JSON array.
    EXPECT_EQ(**store::meta_get(cl.db(), "anchor_hosts"), R"(["a","b"])");
    auto space = store::meta_get_json_c(cl.db(), "space");
    ASSERT_FALSE(space);
    EXPECT_EQ(space.error().message(), "falta space");
    ASSERT_TRUE(store::meta_put(cl.db(), "anchor_addrs", "nope"));
    auto addrs = store::meta_get_json_b(cl.db(), "anchor_addrs");
    ASSERT_FALSE(addrs);
    // This JSON reader wraps its error with the meta key name.
    EXPECT_EQ(addrs.error().message(), "meta anchor_addrs");
    ASSERT_TRUE(store::meta_put(cl.db(), "next_seq", "0"));
  }
  EXPECT_EQ(client::anchor_hosts(cl), (std::vector<std::string>{"a", "b"}));
  // An unreadable anchor_addrs value reads as an empty list, not an error.
  EXPECT_TRUE(client::anchor_addrs(cl).empty());
  EXPECT_FALSE(client::self_identity(cl));
  // An empty list round-trips as empty.
  ASSERT_TRUE(client::set_anchor_hosts(cl, {}));
  EXPECT_TRUE(client::anchor_hosts(cl).empty());
}

}  // namespace
