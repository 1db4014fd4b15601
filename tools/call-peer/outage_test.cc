// Two build/bin/call-peer nodes on loopback in a namespace of their own, the door's port cut
// off for 8 s by scripts/lab-net: both time out, the joiner dials the door again until it
// answers, the door dials nobody.
#include <cstdio>

#include "tools/call-peer/lab_net.h"

namespace call_peer_test {
namespace {

TEST(CallPeerOutage, AfterAnEightSecondOutageTheJoinerComesBack) {
  loopback_call_env();
  IdentityFile a_id("a"), b_id("b");
  auto a = start_call_peer(a_id, {"--admit", b_id.device + "=Bea"});
  auto b = start_call_peer(b_id, {"--admit", a_id.device + "=Ana"});
  ASSERT_TRUE(a && b);
  (*b)->write_line("join " + a_id.device + " " + ready_addrs(**a));
  ASSERT_FALSE(first_with(**b, R"({"join":"ok"})").empty()) << all_lines(**b);
  ASSERT_TRUE(lines_with(**a, R"({"joined")", 1, 2s));
  const std::uint16_t a_on_b = id_of(**b, a_id.device), b_on_a = id_of(**a, b_id.device);

  const auto cut = std::chrono::steady_clock::now();
  ASSERT_TRUE(lab_net("drop " + first_port(**a)));
  const auto timeout = [](const Child& c) {
    return !first_with(c, R"("reason":"timeout"})", 8s).empty();
  };
  EXPECT_TRUE(timeout(**b)) << all_lines(**b);
  EXPECT_TRUE(timeout(**a)) << all_lines(**a);
  EXPECT_GE(std::chrono::steady_clock::now() - cut, 5500ms);
  std::this_thread::sleep_until(cut + 8s);
  ASSERT_TRUE(lab_net("clear"));
  const auto cleared = std::chrono::steady_clock::now();

  // The first joined line is found again; the second one is the return.
  EXPECT_TRUE(lines_with(**b, R"({"joined":{"id":)" + std::to_string(a_on_b) + ",", 2, 12s)) << all_lines(**b);
  // Recorded, not judged: how long the way back took once the path was open again.
  std::printf("joined again %.2f s after the outage ended\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - cleared).count());
  EXPECT_TRUE(lines_with(**a, R"({"joined":{"id":)" + std::to_string(b_on_a) + ",", 2, 2s)) << all_lines(**a);
  EXPECT_FALSE(lines_with(**a, "no se llega", 1, 0ms)) << all_lines(**a);
  (*a)->write_line("quit");
  (*b)->write_line("quit");
}

}  // namespace
}  // namespace call_peer_test
