// Three build/bin/screen-peer viewers of one build/bin/screen-peer host, directly on loopback,
// in a network namespace of their own.
#include <algorithm>
#include <cstdlib>

#include "tools/screen-peer/test_support.h"

namespace peer_test {
namespace {

// Three allowed viewers connect directly to one host. The test checks that a viewer's report
// reaches the host's list, lets frames flow for ten seconds, then ends the share and checks every
// viewer's final counts.
TEST(ScreenPeerLoopback, ThreeViewersOfOneHost) {
  ::setenv("VOKRA_SCREEN_TEST", "1", 1);
  ::setenv("VOKRA_SCREEN_RELAYS", "off", 1);
  ::setenv("VOKRA_SCREEN_STUN", "", 1);
  ::setenv("VOKRA_SCREEN_LOOPBACK", "1", 1);
  IdentityFile host_id("host");
  std::vector<std::unique_ptr<IdentityFile>> ids;
  std::vector<std::string> host_args{"host", "--identity", host_id.path, "--share", "s1", "--token", "dG9r",
                                     "--name", "Ana", "--fps", "30", "--size", "4000", "--key-every", "30"};
  for (int i = 0; i < 3; ++i) {
    ids.push_back(std::make_unique<IdentityFile>("viewer"));
    // Each viewer's device is allowed as person P0, P1 or P2.
    host_args.insert(host_args.end(), {"--allow", ids.back()->device + "=P" + std::to_string(i)});
  }
  auto host = start_peer(host_args);
  ASSERT_TRUE(host) << host.error().display();
  const auto ready = parsed((*host)->first_line());
  ASSERT_TRUE(ready.find("ready")) << (*host)->first_line();
  // Viewers dial loopback at the port from the host's ready line.
  const std::string addr = "127.0.0.1:" + std::to_string(ready.find("ready")->find("port")->as_number().u64());

  std::vector<std::unique_ptr<Child>> viewers;
  for (const auto& id : ids) {
    auto v = start_peer({"view", "--identity", id->path, "--device", host_id.device, "--share", "s1", "--token",
                         "dG9r", "--addr", addr});
    ASSERT_TRUE(v) << v.error().display();
    const auto connected = parsed(first_with(**v, R"({"connected")"));
    ASSERT_TRUE(connected.find("connected")) << all_lines(**v);
    EXPECT_EQ(connected.find("connected")->find("route")->as_string(), "direct");
    EXPECT_EQ(connected.find("connected")->find("name")->as_string(), "Ana");
    viewers.push_back(std::move(*v));
  }
  // The report carries SEQ LAT QUEUE FPS, so the host's viewer list should then show 12.5 ms and
  // 30 fps.
  viewers[0]->write_line("report 5 12.5 0 30");
  const auto listed = ask_until(**host, "viewers", R"("lat_ms":12.5,"fps":30.0)");
  EXPECT_NE(listed.find(R"("device":")" + ids[0]->device + R"(")"), std::string::npos) << all_lines(**host);
  std::this_thread::sleep_for(10s);

  (*host)->write_line("seq");
  (*host)->write_line("end");
  // This count is read after seq and before end, and frames can still go out around it. That is
  // why last_seq is allowed 2 either way below.
  const std::uint64_t sent = member(first_with(**host, R"({"seq":)"), "seq");
  EXPECT_GT(sent, 250u);  // 10 s at 30 frames a second, with room for a loaded machine
  for (auto& v : viewers) {
    EXPECT_FALSE(first_with(*v, R"({"closed":"ended"})").empty());
    std::this_thread::sleep_for(100ms);  // the last count follows the close
    const auto lines = v->lines();
    // The search for closed starts at the ended line, so ended must come before closed.
    const auto ended = std::find(lines.begin(), lines.end(), R"({"ended":true})");
    EXPECT_NE(std::find(ended, lines.end(), R"({"closed":"ended"})"), lines.end()) << "no end before the close";
    const auto last = last_with(*v, R"({"packets":)");
    // No bad packets over the whole run, and at least one key frame, so gap and duplicate checks
    // were active for this viewer.
    EXPECT_EQ(member(last, "bad"), 0u) << last;
    EXPECT_GT(member(last, "keys"), 0u) << last;
    EXPECT_LE(member(last, "last_seq"), sent + 2) << last;
    EXPECT_GE(member(last, "last_seq") + 2, sent) << last;
    v->write_line("quit");
  }
  EXPECT_FALSE(first_with(**host, R"({"ended":true})").empty());
  (*host)->write_line("quit");
}

}  // namespace
}  // namespace peer_test
