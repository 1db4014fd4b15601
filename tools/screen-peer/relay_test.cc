// A build/bin/screen-peer viewer of a build/bin/screen-peer host through a test-relay, with
// relaying forced on both sides.
#include <cstdlib>

#include "net/internet/testing/test_relay.h"
#include "tools/screen-peer/test_support.h"

namespace peer_test {
namespace {

using internet::testing::TestRelay;

// Two screen-peer processes, with relaying forced through the environment they inherit. The viewer
// must report route relay, a remote whose first octet is at least 240, and at least 30 packets
// with some keyframes and none bad.
TEST(ScreenPeerRelay, ForcedRelayCarriesTheFrames) {
  auto relay = TestRelay::start();
  ASSERT_TRUE(relay) << relay.error().display();
  ::setenv("VOKRA_SCREEN_TEST", "1", 1);
  ::setenv("VOKRA_SCREEN_RELAYS", (*relay)->setting().c_str(), 1);
  ::setenv("VOKRA_SCREEN_STUN", "", 1);
  ::setenv("VOKRA_SCREEN_FORCE_RELAY", "1", 1);
  IdentityFile host_id("host"), viewer_id("viewer");
  auto host = start_peer({"host", "--identity", host_id.path, "--share", "s1", "--token", "dG9r", "--name", "Ana",
                          "--bind", "127.0.0.1:0", "--allow", viewer_id.device + "=Bea", "--register", "--fps", "30",
                          "--size", "4000"});
  ASSERT_TRUE(host) << host.error().display();
  // The host has to report its relay online before the viewer is started.
  EXPECT_FALSE(ask_until(**host, "relays", R"("state":"online")").empty());

  auto v = start_peer({"view", "--identity", viewer_id.path, "--device", host_id.device, "--share", "s1", "--token",
                       "dG9r", "--addr", "127.0.0.1:1"});
  ASSERT_TRUE(v) << v.error().display();
  const auto connected = parsed(first_with(**v, R"({"connected")", 20s));
  ASSERT_TRUE(connected.find("connected")) << all_lines(**v);
  EXPECT_EQ(connected.find("connected")->find("route")->as_string(), "relay");
  const std::string remote(connected.find("connected")->find("remote")->as_string());
  EXPECT_GE(std::stoi(remote.substr(0, remote.find('.'))), 240) << remote;
  // The host's own viewer list must show this viewer as coming through the relay.
  EXPECT_FALSE(ask_until(**host, "viewers", R"("remote":"relay")").empty());

  const auto last = counted(**v, 30);
  EXPECT_GE(member(last, "packets"), 30u) << last;
  EXPECT_GT(member(last, "keys"), 0u) << last;
  EXPECT_EQ(member(last, "bad"), 0u) << last;
  (*v)->write_line("bye");
  // Waits for the host's log line for the viewer's departure after its bye.
  EXPECT_FALSE(first_with(**host, "se fue").empty());
  (*v)->write_line("quit");
  (*host)->write_line("quit");
}

}  // namespace
}  // namespace peer_test
