// Two build/bin/call-peer nodes on loopback in a namespace of their own, a tenth of what
// reaches the joiner's port dropped by scripts/lab-net while the door sends audio.
#include "tools/call-peer/lab_net.h"

namespace call_peer_test {
namespace {

TEST(CallPeerLoss, TenPercentLossCostsATenthOfTheAudioAndNoPeer) {
  loopback_call_env();
  IdentityFile a_id("a"), b_id("b");
  auto a = start_call_peer(a_id, {"--admit", b_id.device + "=Bea"});
  auto b = start_call_peer(b_id, {"--admit", a_id.device + "=Ana"});
  ASSERT_TRUE(a && b);
  (*b)->write_line("join " + a_id.device + " " + ready_addrs(**a));
  ASSERT_FALSE(first_with(**b, R"({"join":"ok"})").empty()) << all_lines(**b);
  ASSERT_TRUE(lines_with(**a, R"({"joined")", 1, 2s));
  const std::uint16_t a_on_b = id_of(**b, a_id.device);

  ASSERT_TRUE(lab_net("loss " + first_port(**b) + " 10"));
  (*a)->write_line("audio 2000 5");
  // 10 s of sending; a starved machine's door may take longer to send them all, so wait for
  // the count to reach its floor (or give up at 40 s), then for the last ones in flight.
  media_until(**b, a_on_b, [](const Media& m) { return m.audio >= 1760; }, 40s);
  std::this_thread::sleep_for(2s);
  const Media m = media_of(last_with(**b, R"({"media")"), a_on_b);
  EXPECT_GE(m.audio, 1760u) << all_lines(**b);
  EXPECT_LE(m.audio, 1840u) << all_lines(**b);
  EXPECT_EQ(m.bad, 0u);
  EXPECT_FALSE(lines_with(**a, R"({"left")", 1, 0ms)) << all_lines(**a);
  EXPECT_FALSE(lines_with(**b, R"({"left")", 1, 0ms)) << all_lines(**b);
  (*a)->write_line("quit");
  (*b)->write_line("quit");
}

}  // namespace
}  // namespace call_peer_test
