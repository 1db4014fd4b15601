// Three build/bin/call-peer nodes on loopback in a network namespace of their own: the mesh a
// join at the door builds, media among all three, and the door leaving.
#include <cstdlib>

#include "tools/call-peer/test_support.h"

namespace call_peer_test {
namespace {

class CallPeerMesh : public ::testing::Test {
 protected:
  // Environment is set before any child starts so all three inherit it: no relays, no STUN,
  // loopback allowed. Peers start in the order A, B, C, so peers[0] is A, the door that mesh()
  // joins at.
  void SetUp() override {
    ::setenv("VOKRA_DATA", ::testing::TempDir().c_str(), 1);
    ::setenv("VOKRA_SCREEN_RELAYS", "off", 1);
    ::setenv("VOKRA_SCREEN_STUN", "", 1);
    ::setenv("VOKRA_SCREEN_LOOPBACK", "1", 1);
    for (auto* id : {&a_id, &b_id, &c_id}) {
      std::vector<std::string> args;
      for (auto* other : {&a_id, &b_id, &c_id}) {
        // Each node admits the two other devices, naming each "P" plus its device's first four
        // characters. A device "k3f9..." is admitted as "P" + "k3f9".
        if (other != id) args.insert(args.end(), {"--admit", other->device + "=P" + other->device.substr(0, 4)});
      }
      auto p = start_call_peer(*id, args);
      // A fatal failure here ends SetUp, and gtest then skips the test body.
      ASSERT_TRUE(p) << p.error().display();
      // A ready line must come first, because ready_addrs reads the addresses that B and C dial
      // from it.
      ASSERT_TRUE(parsed((*p)->first_line()).find("ready")) << (*p)->first_line();
      peers.push_back(std::move(*p));
    }
  }
  // B and C join at A; C's welcome names B, so C dials it too.
  void mesh() {
    Child& a = *peers[0];
    peers[1]->write_line("join " + a_id.device + " " + ready_addrs(a));
    // B's join must be ok before C joins, so that A's welcome to C already lists B.
    EXPECT_FALSE(first_with(*peers[1], R"({"join":"ok"})").empty()) << all_lines(*peers[1]);
    peers[2]->write_line("join " + a_id.device + " " + ready_addrs(a));
    EXPECT_FALSE(first_with(*peers[2], R"({"join":"ok"})").empty()) << all_lines(*peers[2]);
    for (auto& p : peers) {
      // Each node has two others, so it needs two direct-path lines within 2 s.
      EXPECT_TRUE(lines_with(*p, R"("path":"direct"})", 2, 2s)) << all_lines(*p);
      // Relays are off, so no relay path may show up. This is checked at once, without waiting.
      EXPECT_FALSE(lines_with(*p, R"("path":"relay")", 1, 0ms));
    }
  }

  // peers holds these identities in this order, and tests index peers and ids the same way.
  IdentityFile a_id{"a"}, b_id{"b"}, c_id{"c"};
  std::vector<std::unique_ptr<Child>> peers;
};

TEST_F(CallPeerMesh, AJoinAtTheDoorMakesAMeshAndMediaReachesEveryone) {
  mesh();
  const std::vector<const IdentityFile*> ids = {&a_id, &b_id, &c_id};
  // Each node's stats must name both of the other devices.
  for (std::size_t i = 0; i < 3; ++i) {
    const auto stats = ask_until(*peers[i], "stats", R"({"stats":[{)");
    for (std::size_t j = 0; j < 3; ++j) {
      if (j != i) {
        EXPECT_NE(stats.find(ids[j]->device), std::string::npos) << stats;
      }
    }
  }
  for (auto& p : peers) {
    // Every node sends at the same time. The checks below take 200 audio frames and 90 video0
    // frames as what each one sent.
    p->write_line("audio 200 10");
    p->write_line("video 0 90 30 30 20000");
  }
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      if (j == i) continue;
      // Ids are local to each node, so peer j's id is looked up as node i numbers it.
      const std::uint16_t id = id_of(*peers[i], ids[j]->device);
      // Waits up to 15 s for full counts. If they never arrive, the last media line is used, and
      // the checks below report it.
      const auto line = media_until(*peers[i], id, [](const Media& m) { return m.audio >= 200 && m.video0 >= 90; });
      const Media m = media_of(line, id);
      // Audio is never dropped, so it must match exactly.
      EXPECT_EQ(m.audio, 200u) << i << " from " << j << ": " << line;
      // A node drops video for a peer that cannot take more (a slow machine's receiver falls
      // behind for a moment), never audio; most frames still arrive, and never more than sent.
      EXPECT_GE(m.video0, 60u) << i << " from " << j << ": " << line;
      EXPECT_LE(m.video0, 90u) << i << " from " << j << ": " << line;
      // Frames that arrive damaged are counted as bad and must be zero.
      EXPECT_EQ(m.bad, 0u) << line;
    }
  }
  for (auto& p : peers) p->write_line("quit");
}

TEST_F(CallPeerMesh, TheDoorLeavesWithAByeToEachAndNobodyDialsItAgain) {
  mesh();
  Child& a = *peers[0];
  a.write_line("leave");
  const auto left = first_with(a, R"({"left_ms":)");
  // A's leave must finish within 1000 ms.
  EXPECT_LE(member(left, "left_ms"), 1000u) << left;
  // A logs one left line for each of B and C.
  EXPECT_TRUE(lines_with(a, R"("reason":"left"})", 2, 1s)) << all_lines(a);
  for (std::size_t i = 1; i < 3; ++i) {
    const auto gone = peers[i]->wait_line(
        [&](const std::string& l) { return l.starts_with(R"({"left")") && l.find(a_id.device) != std::string::npos; }, 3s);
    EXPECT_NE(gone.find(R"("reason":"left")"), std::string::npos) << all_lines(*peers[i]);
  }
  a.write_line("stats");
  // After leaving, A has no peers in its stats, and with relays off its relay list is empty.
  EXPECT_FALSE(first_with(a, R"({"stats":[]})").empty());
  a.write_line("relays");
  EXPECT_FALSE(first_with(a, R"({"relays":[]})").empty());
  // B's and C's redials would start 2 s after losing A.
  std::this_thread::sleep_for(2500ms);
  for (std::size_t i = 1; i < 3; ++i) {
    // A redial from B or C would log "no se llega a" followed by A's first eight device
    // characters.
    EXPECT_FALSE(lines_with(*peers[i], "no se llega a " + a_id.device.substr(0, 8), 1, 0ms)) << all_lines(*peers[i]);
  }
  for (auto& p : peers) p->write_line("quit");
}

TEST_F(CallPeerMesh, TickDropsAPeerTheCheckNowRefuses) {
  mesh();
  Child& a = *peers[0];
  // C's id as A numbers it, which A's drop message names.
  const std::uint16_t c_on_a = id_of(a, c_id.device);
  a.write_line("refuse " + c_id.device + " not_member");
  // refuse only sets the answer; A drops C only when tick runs the check.
  a.write_line("tick");
  EXPECT_FALSE(first_with(a, "llamada: participante " + std::to_string(c_on_a) + " fuera: not_member").empty())
      << all_lines(a);
  const auto gone = peers[2]->wait_line(
      [&](const std::string& l) { return l.starts_with(R"({"left")") && l.find(a_id.device) != std::string::npos; }, 3s);
  // A cuts C without a bye, so C reports the connection as cut rather than "left".
  EXPECT_NE(gone.find(R"("reason":"conexión cortada")"), std::string::npos) << all_lines(*peers[2]);
  std::this_thread::sleep_for(300ms);
  // B must stay in the call. 300 ms gives a wrong left line time to appear.
  EXPECT_FALSE(lines_with(*peers[1], R"({"left")", 1, 0ms)) << all_lines(*peers[1]);
  a.write_line("stats");
  const auto stats = first_with(a, R"({"stats":)");
  EXPECT_NE(stats.find(b_id.device), std::string::npos) << stats;
  EXPECT_EQ(stats.find(c_id.device), std::string::npos) << stats;
  for (auto& p : peers) p->write_line("quit");
}

}  // namespace
}  // namespace call_peer_test
