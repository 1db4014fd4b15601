// Gathering anchor candidates and racing connections to real test-anchor programs on loopback.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/client/meta.h"
#include "core/client/publications/publications.h"
#include "core/client/session/anchor_connect.h"
#include "core/client/session/resolve.h"
#include "core/client/session/testing/anchor_harness.h"
#include "core/model/nearby.h"

namespace client {
namespace {

namespace asio = boost::asio;
using namespace client::testing;

// The result is dereferenced without a check, so every text passed must parse as an address with a
// port.
udp::endpoint ep(const std::string& text) { return *parse_socket_addr(text); }

// Blocks the test thread on the coroutine's future, so rt.io must be run by another thread; an
// exception thrown in the coroutine is rethrown by get().
template <class T>
T run(Runtime& rt, asio::awaitable<T> a) {
  return asio::co_spawn(rt.io, std::move(a), asio::use_future).get();
}

TEST(AnchorCandidates, ClassesDedupesAndSortsByRoute) {
  struct Case {
    std::vector<std::string> addrs;
    std::vector<std::string> publics;
    std::vector<std::pair<std::string, AnchorRoute>> want;
  };
  const std::vector<Case> cases = {
      {{"203.0.113.7:1", "192.168.1.20:2", "100.64.0.9:3"},
       {},
       {{"192.168.1.20:2", AnchorRoute::lan},
        {"100.64.0.9:3", AnchorRoute::tailscale},
        {"203.0.113.7:1", AnchorRoute::public_}}},
      {{"127.0.0.1:5", "10.0.0.1:5", "127.0.0.1:5"},
       {},
       {{"127.0.0.1:5", AnchorRoute::lan}, {"10.0.0.1:5", AnchorRoute::lan}}},
      // A resolved public endpoint is Public whatever its range.
      {{"192.168.1.20:2", "10.1.1.1:9"},
       {"10.1.1.1:9"},
       {{"192.168.1.20:2", AnchorRoute::lan}, {"10.1.1.1:9", AnchorRoute::public_}}},
      {{"[::ffff:192.168.0.1]:4", "[fd7a:115c:a1e0::1]:4"},
       {},
       {{"[::ffff:192.168.0.1]:4", AnchorRoute::lan},
        {"[fd7a:115c:a1e0::1]:4", AnchorRoute::tailscale}}},
  };
  for (const auto& c : cases) {
    std::vector<udp::endpoint> addrs, pubs;
    for (const auto& a : c.addrs) addrs.push_back(ep(a));
    for (const auto& a : c.publics) pubs.push_back(ep(a));
    std::vector<AnchorCandidate> want;
    for (const auto& [a, r] : c.want) want.push_back({ep(a), r});
    // Streaming the first address names the failing case in the report.
    EXPECT_EQ(classify_candidates(addrs, pubs), want) << c.addrs.front();
  }
}

class AnchorConnect : public ::testing::Test {
 protected:
  // Each test needs a running test-anchor process; without one the test stops before its body.
  void SetUp() override { ASSERT_TRUE(anchor.ok()); }
  void TearDown() override {
    std::error_code ec;
    // The error code is taken so that a missing or busy folder does not throw during teardown.
    std::filesystem::remove_all(root, ec);
  }
  AnchorProcess anchor;
  std::filesystem::path root = temp_folder("anchor-connect");
  Runtime rt;
};

TEST_F(AnchorConnect, GathersStoredLanAndHostAddressesOnceEach) {
  auto dev = enroll(anchor, root / "a", "ana");
  ASSERT_TRUE(dev.client);
  set_host_resolver([](const std::string& host, const std::string& port) {
    if (host == "anchor.test") return std::vector<std::string>{"127.0.0.1:" + port, "10.9.9.9:" + port};
    return std::vector<std::string>{};
  });
  // A host with a port of its own is resolved on that port; a bare one on 47810.
  ASSERT_TRUE(set_anchor_hosts(*dev.client, {"anchor.test:" + std::to_string(anchor.port()), "anchor.test"}));
  model::NearbySpace lan;
  lan.id = anchor.short_id();
  lan.addrs = {ep(anchor.addr()), ep("192.168.7.7:47810")};
  dev.client->nearby.with([&](NearbyTable& t) { t[lan.id] = NearbyRecord{lan, {}}; });
  auto got = run(rt, anchor_candidates(dev.client));
  // Clears the stub before any assertion runs, so a failure cannot leave it installed.
  set_host_resolver({});
  const std::vector<AnchorCandidate> want = {
      {ep(anchor.addr()), AnchorRoute::lan},
      {ep("192.168.7.7:47810"), AnchorRoute::lan},
      {ep("10.9.9.9:" + std::to_string(anchor.port())), AnchorRoute::lan},
      {ep("127.0.0.1:47810"), AnchorRoute::lan},
      {ep("10.9.9.9:47810"), AnchorRoute::lan},
  };
  EXPECT_EQ(got, want);
  stop_client(rt, *dev.client);
}

TEST_F(AnchorConnect, RefusesAnotherKeyAndWinsWithTheAnchor) {
  AnchorProcess other;
  ASSERT_TRUE(other.ok());
  auto dev = enroll(anchor, root / "a", "ana");
  ASSERT_TRUE(dev.client);
  const std::vector<AnchorCandidate> cands = {{ep(other.addr()), AnchorRoute::lan},
                                              {ep(anchor.addr()), AnchorRoute::lan}};
  // Alone, the other anchor is refused by name. In a race it may still be handshaking when
  // the right one wins, and such attempts are dropped without a reason.
  EXPECT_FALSE(run(rt, connect_anchor({cands[0]}, dev.client, anchor.anchor_key(), std::nullopt)));
  // wait_for returns null on timeout, so this checks that the other anchor logged a close with
  // that exact reason within 5 s.
  EXPECT_FALSE(other.wait_for([](const Json& j) {
                        return j.value("ev", "") == "close" && j.value("reason", "") == "wrong anchor";
                      },
                      5s)
                   .is_null());
  // Both candidates are LAN and share the same head start, so only the key check decides the
  // winner.
  auto won = run(rt, connect_anchor(cands, dev.client, anchor.anchor_key(), std::nullopt));
  ASSERT_TRUE(won);
  EXPECT_EQ(won->addr, ep(anchor.addr()));
  won->connection->close(0, "bye");

  // An upper-case key never matches; no key refuses every peer.
  std::string upper = anchor.anchor_key();
  // The key is compared as lower-case hex, so upper-casing alone must make it fail.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_FALSE(run(rt, connect_anchor({cands[1]}, dev.client, upper, std::nullopt)));
  EXPECT_FALSE(run(rt, connect_anchor({cands[1]}, dev.client, std::nullopt, std::nullopt)));
  // With a route limit of Lan nothing is better.
  EXPECT_FALSE(run(rt, connect_anchor({cands[1]}, dev.client, anchor.anchor_key(), AnchorRoute::lan)));
  stop_client(rt, *dev.client);
}

}  // namespace
}  // namespace client
