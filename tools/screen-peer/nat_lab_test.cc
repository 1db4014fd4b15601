// On the lab's small internet (scripts/nat-lab; its NAT kinds in NAT_LAB_A and NAT_LAB_B): a
// build/bin/screen-peer host at site A, registered at a test-relay on the public network, and
// a viewer at site B that knows only the host's private address.
#include <cstdlib>

#include "net/internet/testing/test_relay.h"
#include "net/internet/testing/test_stun.h"
#include "tools/screen-peer/test_support.h"

namespace peer_test {
namespace {

using internet::testing::TestRelay;
using internet::testing::TestStun;

// The variable's value, or the fallback when it is unset; an empty value is kept as it is.
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

TEST(ScreenPeerNatLab, AViewerAtSiteBWatchesTheHostAtSiteA) {
  // With nothing set, site A is cone and site B symmetric.
  const std::string nat_a = env_or("NAT_LAB_A", "cone"), nat_b = env_or("NAT_LAB_B", "symmetric");
  // Two STUN servers at separate public addresses, both listed in VOKRA_SCREEN_STUN below.
  auto stun_a = TestStun::start("198.18.0.1:3478");
  auto stun_b = TestStun::start("198.18.0.2:3478");
  ASSERT_TRUE(stun_a && stun_b);
  // The relay listens on the public network at a port of its choosing.
  auto relay = TestRelay::start({{}, {"--listen", "198.18.0.1:0"}, true});
  ASSERT_TRUE(relay) << relay.error().display();
  ::setenv("VOKRA_SCREEN_TEST", "1", 1);
  ::setenv("VOKRA_SCREEN_RELAYS", (*relay)->setting().c_str(), 1);
  ::setenv("VOKRA_SCREEN_STUN", "198.18.0.1:3478,198.18.0.2:3478", 1);
  IdentityFile host_id("host"), viewer_id("viewer");

  // The host runs at site A through lab-exec, registers at the relay and allows only the viewer,
  // as Bea. It feeds 30 frames a second.
  auto host = start_peer({"host", "--identity", host_id.path, "--share", "s1", "--token", "dG9r", "--name", "Ana",
                          "--allow", viewer_id.device + "=Bea", "--register", "--fps", "30", "--size", "4000"},
                         "lab-exec siteA");
  ASSERT_TRUE(host) << host.error().display();
  const auto ready = parsed((*host)->first_line());
  ASSERT_TRUE(ready.find("ready")) << (*host)->first_line();
  const auto port = ready.find("ready")->find("port")->as_number().u64();
  // Waits up to 20 s for the relay status to say online before the viewer starts.
  EXPECT_FALSE(ask_until(**host, "relays", R"("state":"online")", 20s).empty());

  // The viewer is given only the host's private site-A address, with no relay delay.
  auto v = start_peer({"view", "--identity", viewer_id.path, "--device", host_id.device, "--share", "s1", "--token",
                       "dG9r", "--addr", "10.1.0.2:" + std::to_string(port), "--relay-delay", "0"},
                      "lab-exec siteB");
  ASSERT_TRUE(v) << v.error().display();
  const auto connected = parsed(first_with(**v, R"({"connected")", 30s));
  // On failure, the viewer, host and relay logs are printed together.
  ASSERT_TRUE(connected.find("connected")) << all_lines(**v) << "\n-- host:\n" << all_lines(**host) << "\n-- relay:\n"
                                            << [&] {
                                                 std::string out;
                                                 for (const auto& l : (*relay)->log()) out += l + "\n";
                                                 return out;
                                               }();
  // Two cone NATs let the punch through; a symmetric one leaves the relay's channel.
  const std::string route = nat_a == "cone" && nat_b == "cone" ? "p2p" : "relay";
  // The route is p2p only when both sides are cone, and relay otherwise; the message names both
  // NAT kinds.
  EXPECT_EQ(connected.find("connected")->find("route")->as_string(), route) << nat_a << "/" << nat_b;
  if (nat_a == "symmetric" && nat_b == "symmetric") {
    // With both sides symmetric, the viewer's output must also contain this exact diagnostic line.
    EXPECT_FALSE(first_with(**v, "NAT suyo symmetric / nuestro symmetric; 0 candidata(s) directas").empty());
  }
  // At least 30 packets counted, none of them bad.
  const auto last = counted(**v, 30);
  EXPECT_GE(member(last, "packets"), 30u) << last;
  EXPECT_EQ(member(last, "bad"), 0u) << last;
  (*v)->write_line("quit");
  (*host)->write_line("quit");
}

}  // namespace
}  // namespace peer_test
