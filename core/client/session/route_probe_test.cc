// Route probing in a network namespace of the test's own, where loopback also carries an
// overlay (100.64.0.1) and a public (203.0.113.7) address: a session reached over the public
// address moves to the LAN address once the anchor is heard there.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/client/meta.h"
#include "core/client/publications/nearby.h"
#include "core/client/session/session.h"
#include "core/client/session/testing/anchor_harness.h"

namespace client {
namespace {

using namespace client::testing;

bool add_loopback_addresses() {
  return std::system("ip addr add 100.64.0.1/32 dev lo 2>/dev/null && "
                     "ip addr add 203.0.113.7/32 dev lo 2>/dev/null") == 0;
}

TEST(RouteProbe, PublicSessionMovesToTheLanOnceTheAnchorIsHeardThere) {
  if (!add_loopback_addresses()) {
    const char* ci = std::getenv("CI");
    if (ci && std::string_view(ci) == "true") FAIL() << "cannot add addresses to lo";
    GTEST_SKIP() << "cannot add addresses to lo (not in a network namespace of our own)";
  }
  const auto root = temp_folder("route-probe");
  ClientLog log;
  AnchorProcess anchor({"--bind", "0.0.0.0"});
  ASSERT_TRUE(anchor.ok());
  const std::string port = std::to_string(anchor.port());
  auto dev = enroll(anchor, root / "a", "ana");
  ASSERT_TRUE(dev.client);
  auto c = dev.client;
  put_meta(*c, kMetaAnchorAddrs, Json::array({"203.0.113.7:" + port}).dump());
  c->probe_interval.exchange(std::chrono::seconds(1));
  Runtime rt;
  start_session(rt, c);
  ASSERT_TRUE(log.wait_for("ancla por Public", 15s));
  ASSERT_TRUE(eventually([&] { return connection_state(*c) == ConnectionState::online; }, 10s));
  // Probes over the public route find nothing better yet and stay silent.
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(log.contains("ruta mejor"));

  lan::Found heard;
  heard.id = anchor.short_id();
  heard.addrs = {boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                anchor.port())};
  heard.props = {{"role", "anchor"}};
  on_lan_service(*c, heard);
  const auto switched = log.wait_for("ruta mejor (Lan, 127.0.0.1:" + port + "): se cambia", 10s);
  ASSERT_TRUE(switched);
  const auto lan = log.wait_for("ancla por Lan", 10s, *switched);
  ASSERT_TRUE(lan);
  std::size_t probe_at = 0, better_at = 0;
  auto close_with = [](const std::string& reason) {
    return [reason](const Json& j) { return j.value("ev", "") == "close" && j.value("reason", "") == reason; };
  };
  EXPECT_FALSE(anchor.wait_for(close_with("probe"), 5s, 0, &probe_at).is_null());
  EXPECT_FALSE(anchor.wait_for(close_with("better route"), 5s, 0, &better_at).is_null());
  EXPECT_LT(probe_at, better_at);
  // Over the LAN no probe runs: no new connection reaches the anchor for several intervals.
  ASSERT_TRUE(eventually([&] { return connection_state(*c) == ConnectionState::online; }, 10s));
  const std::size_t conns = anchor.events("conn").size();
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(anchor.events("conn").size(), conns);
  EXPECT_EQ(log.count("ruta mejor"), 1u);
  stop_client(rt, *c);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

}  // namespace
}  // namespace client
