// On the lab's small internet (scripts/nat-lab; its NAT kinds in NAT_LAB_A and NAT_LAB_B): a
// build/bin/call-peer door at site A, registered at a test-relay on the public network, and a
// joiner at site B that knows only the door's private addresses.
#include <cstdlib>

#include "net/internet/testing/test_relay.h"
#include "net/internet/testing/test_stun.h"
#include "tools/call-peer/test_support.h"

namespace call_peer_test {
namespace {

using internet::testing::TestRelay;
using internet::testing::TestStun;

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

TEST(CallPeerNatLab, AJoinerAtSiteBCallsTheDoorAtSiteA) {
  const std::string nat_a = env_or("NAT_LAB_A", "cone"), nat_b = env_or("NAT_LAB_B", "symmetric");
  auto stun_a = TestStun::start("198.18.0.1:3478");
  auto stun_b = TestStun::start("198.18.0.2:3478");
  ASSERT_TRUE(stun_a && stun_b);
  TestRelay::Options options;
  options.args = {"--listen", "198.18.0.1:0"};
  options.keep_log = true;
  auto relay = TestRelay::start(options);
  ASSERT_TRUE(relay) << relay.error().display();
  ::setenv("VOKRA_DATA", ::testing::TempDir().c_str(), 1);
  ::setenv("VOKRA_SCREEN_RELAYS", (*relay)->setting().c_str(), 1);
  ::setenv("VOKRA_SCREEN_STUN", "198.18.0.1:3478,198.18.0.2:3478", 1);
  IdentityFile a_id("a"), b_id("b");

  auto a = start_call_peer(a_id, {"--admit", b_id.device + "=Bea", "--register"}, "lab-exec siteA");
  ASSERT_TRUE(a) << a.error().display();
  const std::string addrs = ready_addrs(**a);
  ASSERT_FALSE(addrs.empty()) << (*a)->first_line();
  EXPECT_FALSE(ask_until(**a, "relays", R"("state":"online")", 20s).empty());
  auto b = start_call_peer(b_id, {"--admit", a_id.device + "=Ana", "--register"}, "lab-exec siteB");
  ASSERT_TRUE(b) << b.error().display();

  (*b)->write_line("join " + a_id.device + " " + addrs);
  const auto joined = first_with(**b, R"({"join":)", 30s);
  ASSERT_EQ(joined, R"({"join":"ok"})") << all_lines(**b) << "\n-- door:\n" << all_lines(**a) << "\n-- relay:\n"
                                        << [&] {
                                             std::string out;
                                             for (const auto& l : (*relay)->log()) out += l + "\n";
                                             return out;
                                           }();
  // Two cone NATs let the punch through; a symmetric one leaves the relay's channel.
  const bool punched = nat_a == "cone" && nat_b == "cone";
  EXPECT_TRUE(lines_with(**b, std::string(R"("path":")") + (punched ? "p2p" : "relay") + R"("})", 1, 2s))
      << nat_a << "/" << nat_b << "\n" << all_lines(**b);
  EXPECT_TRUE(lines_with(**a, std::string(R"("path":")") + (punched ? "direct" : "relay") + R"("})", 1, 2s))
      << nat_a << "/" << nat_b << "\n" << all_lines(**a);

  (*a)->write_line("audio 50 10");
  (*a)->write_line("video 0 30 30 30 4000");
  (*b)->write_line("video 0 30 30 30 4000");
  const std::uint16_t a_on_b = id_of(**b, a_id.device), b_on_a = id_of(**a, b_id.device);
  const auto on_b = media_until(**b, a_on_b, [](const Media& m) { return m.audio >= 50 && m.video0 >= 30; });
  const auto on_a = media_until(**a, b_on_a, [](const Media& m) { return m.video0 >= 30; });
  // The path is what this checks: a starved machine's node drops frames its queues cannot
  // take, so only some of them must arrive, and nothing broken.
  EXPECT_GE(media_of(on_b, a_on_b).audio, 45u) << on_b;
  EXPECT_GE(media_of(on_b, a_on_b).video0, 10u) << on_b;
  EXPECT_EQ(media_of(on_b, a_on_b).bad, 0u) << on_b;
  EXPECT_GE(media_of(on_a, b_on_a).video0, 10u) << on_a;
  EXPECT_EQ(media_of(on_a, b_on_a).bad, 0u) << on_a;
  (*a)->write_line("quit");
  (*b)->write_line("quit");
}

}  // namespace
}  // namespace call_peer_test
