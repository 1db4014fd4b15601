// The anchor session against real test-anchor programs on loopback: connecting past a wrong
// anchor, refusing another space's anchor without writing anything, and staying in sync
// while the anchor drops every connection in the middle of a burst of messages.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/client/messaging/send.h"
#include "core/client/meta.h"
#include "core/client/session/session.h"
#include "core/client/session/testing/anchor_harness.h"
#include "core/client/testing/fixtures.h"

namespace client {
namespace {

using namespace client::testing;

TEST(RaisedNextSeq, RaisesOnlyPastTheStoredValueAndNeverWraps) {
  struct Case {
    std::uint64_t next, last;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {10, 41, 42},
      {50, 41, std::nullopt},
      {0, 0, std::nullopt},
      {0, 1, 2},
      {1, 1, 2},
      {2, 1, std::nullopt},
      {0, UINT64_MAX - 1, UINT64_MAX},
      {0, UINT64_MAX, std::nullopt},
      {UINT64_MAX, UINT64_MAX, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(raised_next_seq(c.next, c.last), c.want) << c.next << " " << c.last;
}

class SessionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& c : started_) stop_client(rt, *c);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  void start(const std::shared_ptr<Client>& c) {
    started_.push_back(c);
    start_session(rt, c);
  }
  static bool online(Client& c) { return connection_state(c) == ConnectionState::online; }

  std::filesystem::path root = temp_folder("session-test");
  ClientLog log;
  Runtime rt;

 private:
  std::vector<std::shared_ptr<Client>> started_;
};

// A UDP port that was free a moment ago, below the kernel's range for automatic ports: the
// anchor is down for a while and comes back on it, and any socket bound to port 0 meanwhile
// (other tests run in parallel) could otherwise be given it.
std::uint16_t free_port() {
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  std::mt19937 rng(std::random_device{}());
  boost::asio::io_context io;
  const auto loopback = boost::asio::ip::make_address("127.0.0.1");
  for (int i = 0; i < 200 && low > 2048; ++i) {
    const auto port = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(1024, low - 1)(rng));
    boost::asio::ip::udp::socket s(io, boost::asio::ip::udp::v4());
    boost::system::error_code ec;
    s.bind({loopback, port}, ec);
    if (!ec) return port;
  }
  boost::asio::ip::udp::socket s(io, {loopback, 0});
  return s.local_endpoint().port();
}

TEST_F(SessionTest, PassesAWrongAnchorListedFirstAndRemembersTheRightOne) {
  // The space's anchor is down while the session meets the other one, so that the other's
  // handshake is the one that finishes; then it comes back on the same port and state.
  const auto state = temp_folder("anchor-state");
  const std::string port = std::to_string(free_port());
  std::optional<Enrolled> dev;
  std::string key;
  {
    AnchorProcess first({"--port", port}, state);
    ASSERT_TRUE(first.ok());
    key = first.anchor_key();
    dev = enroll(first, root / "a", "ana");
    ASSERT_EQ(first.finish(), 0);
  }
  ASSERT_TRUE(dev->client);
  AnchorProcess other;
  ASSERT_TRUE(other.ok());
  const std::string right = "127.0.0.1:" + port;
  put_meta(*dev->client, kMetaAnchorAddrs, Json::array({other.addr(), right}).dump());
  start(dev->client);
  EXPECT_FALSE(other.wait_for([](const Json& j) {
                        return j.value("ev", "") == "close" && j.value("reason", "") == "wrong anchor";
                      },
                      10s)
                   .is_null());
  EXPECT_NE(connection_state(*dev->client), ConnectionState::online);

  AnchorProcess anchor({"--port", port}, state);
  ASSERT_TRUE(anchor.ok());
  ASSERT_EQ(anchor.anchor_key(), key);
  ASSERT_TRUE(eventually([&] { return online(*dev->client); }, 15s));
  EXPECT_TRUE(log.contains("ancla por Lan"));
  EXPECT_EQ(meta(*dev->client, kMetaAnchorAddrs), Json::array({right, other.addr()}).dump());
  EXPECT_EQ(current_route(*dev->client), AnchorRoute::lan);
  stop_client(rt, *dev->client);
  std::error_code ec;
  std::filesystem::remove_all(state, ec);
}

TEST_F(SessionTest, AnchorOfAnotherSpaceChangesNeitherHostNorCaps) {
  AnchorProcess anchor({"--fault", "welcome-other-space", "--host", "anchor.example", "--caps",
                        "avatars,endpoints"});
  ASSERT_TRUE(anchor.ok());
  auto dev = enroll(anchor, root / "a", "ana");
  ASSERT_TRUE(dev.client);
  auto rx = subscribe(*dev.client);
  const auto caps_before = dev.client->caps.get();
  start(dev.client);
  const std::string refused = "sesión con el ancla terminada: el ancla es de otro espacio";
  auto first = log.wait_for(refused, 15s);
  ASSERT_TRUE(first);
  // Every connection is accepted and refused again, without growing backoff.
  EXPECT_TRUE(log.wait_for(refused, 10s, *first + 1));
  EXPECT_EQ(meta(*dev.client, kMetaAnchorHost), std::nullopt);
  EXPECT_EQ(dev.client->caps.get(), caps_before);
  for (auto s : drain_states(rx)) EXPECT_NE(s, ConnectionState::online);
  EXPECT_EQ(session_sender(*dev.client), std::nullopt);
}

// A channel both devices hold the key of, so that messages go through the whole pipeline.
void share_channel(Client& a, Client& b, const std::string& channel) {
  const auto key = random_key();
  ASSERT_TRUE(put_key(a, channel, 1, key));
  ASSERT_TRUE(put_key(b, channel, 1, key));
}

class DropTest : public SessionTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(DropTest, BothReconnectAndEveryMessageArrivesOnce) {
  AnchorProcess anchor;
  ASSERT_TRUE(anchor.ok());
  auto a = enroll(anchor, root / "a", "ana");
  auto b = enroll(anchor, root / "b", "bea");
  ASSERT_TRUE(a.client && b.client);
  share_channel(*a.client, *b.client, "obra");
  start(a.client);
  start(b.client);
  ASSERT_TRUE(eventually([&] { return online(*a.client) && online(*b.client); }, 15s));

  // Which anchor connection belongs to B, by key.
  auto conns_of = [&](const std::string& key) {
    std::set<int> ids;
    for (auto& j : anchor.events("conn"))
      if (j.value("key", "") == key) ids.insert(j.value("conn", 0));
    return ids;
  };
  std::vector<std::string> sent;
  for (int i = 0; i < 100; ++i) {
    if (i == 50) {
      auto r = anchor.command({{"cmd", "drop"}, {"conn", "all"}, {"mode", GetParam()}});
      ASSERT_TRUE(r.value("ok", false)) << r.dump();
    }
    SendRequest req;
    req.channel = "obra";
    req.text = "mensaje " + std::to_string(i);
    auto id = send_message(*a.client, req);
    ASSERT_TRUE(id) << id.error().display();
    sent.push_back(*id);
    std::this_thread::sleep_for(20ms);
  }
  const auto b_db = b.folder / "vokra.db";
  const auto a_db = a.folder / "vokra.db";
  const std::string id_list = [&] {
    std::string s;
    for (const auto& id : sent) s += (s.empty() ? "'" : ",'") + id + "'";
    return s;
  }();
  EXPECT_TRUE(eventually(
      [&] { return sqlite(b_db, "SELECT count(DISTINCT id), count(*) FROM events WHERE id IN (" + id_list + ")") == "100|100"; },
      60s))
      << sqlite(b_db, "SELECT count(DISTINCT id), count(*) FROM events WHERE id IN (" + id_list + ")");
  EXPECT_TRUE(eventually(
      [&] { return sqlite(a_db, "SELECT count(*) FROM events WHERE state = 1 AND id IN (" + id_list + ")") == "100"; },
      30s))
      << sqlite(a_db, "SELECT state, count(*) FROM events GROUP BY state");

  // B's hellos: the one after the drop carries a cursor at least as far as every ack B sent
  // before it.
  const auto b_conns = conns_of(b.key);
  ASSERT_GE(b_conns.size(), 2u);
  std::uint64_t last_ack = 0;
  std::vector<std::uint64_t> hello_cursors;
  std::vector<std::uint64_t> acks_before_hello;
  for (auto& j : anchor.events("recv")) {
    if (!b_conns.contains(j.value("conn", 0))) continue;
    Json raw = Json::parse(j.value("raw", "{}"), nullptr, false);
    if (raw.is_discarded()) continue;
    const std::string op = j.value("op", "");
    if (op == "ack") last_ack = std::max<std::uint64_t>(last_ack, raw.value("n", std::uint64_t{0}));
    if (op == "hello") {
      hello_cursors.push_back(raw.value("cursor", std::uint64_t{0}));
      acks_before_hello.push_back(last_ack);
    }
  }
  ASSERT_GE(hello_cursors.size(), 2u);
  for (std::size_t i = 1; i < hello_cursors.size(); ++i)
    EXPECT_GE(hello_cursors[i], acks_before_hello[i]) << "hello " << i;
}

INSTANTIATE_TEST_SUITE_P(Modes, DropTest, ::testing::Values("close", "vanish"));

}  // namespace
}  // namespace client
