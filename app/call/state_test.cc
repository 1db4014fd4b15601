/*
 * Tests the call state's JSON view and small queries against the single process-wide record. Each
 * test builds a CallState, installs it with set_state, then reads it back through snapshot and
 * call_view_json or queries it with in_space and is_busy. Since globals() outlives every test, the
 * fixture puts the record back to idle after each one. In debug builds a death test checks which
 * pairs of the call's locks may be nested and that the reverse orders abort.
 */
#include "app/call/state.h"

#include <mutex>

#include <limits>

#include <gtest/gtest.h>

#include "app/call/helper.h"

namespace call {
namespace {

// The exact text call_view_json writes for a default record: keys in field order, empty texts,
// false flags, 0 for started, null for devices, stats and me.hand, and empty arrays. Whole strings
// are compared, so a reordered, renamed or added key fails these tests.
constexpr std::string_view kIdle =
    R"({"phase":"idle","space":"","channel":"","msg":"","call_id":"","media":"","door":false,"dm":false,)"
    R"("started":0,"caller":"","caller_name":"","me":{"mic":false,"cam":false,"hand":null,"screen":false},)"
    R"("peers":[],"ws":"","devices":null,"errors":[],"encoder":"","relays":[],"last_end":"","stats":null})";

// Replaces the whole record under the call-state lock and takes no other lock, so snapshot reads
// either the old record or the new one.
void set_state(const CallState& s) {
  std::lock_guard lock(globals().state_mu);
  globals().state = s;
}

class CallStateTest : public ::testing::Test {
 protected:
  // The record is shared by every test in the process. Resetting it with an empty reason keeps a
  // phase, peers or last_end from leaking into the next test.
  void TearDown() override { reset_idle(""); }
};

TEST_F(CallStateTest, IdleViewHasEveryKeyInOrder) {
  // Resets first as well, because another suite may have left the record changed before this
  // fixture's TearDown ever ran.
  reset_idle("");
  EXPECT_EQ(call_view_json(snapshot()), kIdle);
}

TEST_F(CallStateTest, ResetKeepsOnlyTheReason) {
  CallState s;
  s.phase = "in_call";
  s.space = "s1";
  s.msg = "m1";
  s.me.mic = true;
  s.peers.push_back({});
  s.errors.push_back(json::Value("x"));
  set_state(s);
  reset_idle("left");
  CallView v = snapshot();
  EXPECT_EQ(v.last_end, "left");
  // last_end is the only field reset_idle leaves different from kIdle. Clearing it lets a single
  // string check prove that phase, space, msg, me.mic, peers and errors all went back.
  v.last_end.clear();
  EXPECT_EQ(call_view_json(v), kIdle);
}

TEST_F(CallStateTest, IdleIsInNoSpaceAndPreviewIsBusy) {
  CallState s;
  s.space = "s1";
  set_state(s);
  // A space alone does not count. The phase is still idle, so in_space is false even for the
  // matching space.
  EXPECT_FALSE(in_space("s1"));
  EXPECT_FALSE(is_busy());
  s.phase = "preview";
  set_state(s);
  EXPECT_TRUE(is_busy());
  EXPECT_TRUE(in_space("s1"));
  // The space must match as a whole: with "s1" stored, "s10" does not match.
  EXPECT_FALSE(in_space("s10"));
}

TEST_F(CallStateTest, PeersAreWrittenAsPeerStatsWithoutANode) {
  CallState s;
  s.phase = "in_call";
  s.me.hand = 7;
  views::PeerStats p;
  p.peer = 3;
  p.device = "ab";
  p.person = "p-eva";
  p.name = "Eva";
  p.route = "direct";
  // JSON has no infinity; the expectation below shows rtt_ms written as null. A loss of 1.5 is
  // written as it stands, not limited to 1.
  p.rtt_ms = std::numeric_limits<double>::infinity();
  p.loss = 1.5;
  s.peers.push_back(p);
  s.devices = json::Value::object();
  set_state(s);
  const std::string text = call_view_json(snapshot());
  std::string peer;
  views::write_peer_stats(peer, p);
  // The expected peer text comes from write_peer_stats itself, so this checks that the view embeds
  // each peer exactly as that writer does. It also checks that a hand of 7 is written as a number,
  // just before peers.
  EXPECT_NE(text.find(R"("me":{"mic":false,"cam":false,"hand":7,"screen":false},"peers":[)" + peer + "]"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("rtt_ms":null,"loss":1.5,"state":{"mic":false,"cam":false,"screen":false})"),
            std::string::npos)
      << text;
  // An empty object in devices is written as {}, unlike the default value, which is written as
  // null.
  EXPECT_NE(text.find(R"("devices":{},"errors":[])"), std::string::npos) << text;
}

#ifndef NDEBUG
// The call's locks in their order: the node slot, then the call state; the share-helper slot,
// then a helper's input. The other way round, or any other pair, aborts.
TEST(CallLockOrderDeathTest, OnlyTheTwoOrdersNest) {
  Globals& g = globals();
  InputHolder input(-1);
  {
    std::lock_guard node(g.node_mu);
    std::lock_guard state(g.state_mu);
  }
  {
    std::lock_guard share(g.share_helper_mu);
    input.write("x");  // nothing is written to a closed holder, but its lock is taken
  }
  // Taking the state lock and then the node lock reverses the allowed pair and must abort with the
  // rank check's message. EXPECT_DEATH runs the block in a child process, so the locks taken there
  // do not stay held here.
  EXPECT_DEATH(
      {
        std::lock_guard state(g.state_mu);
        std::lock_guard node(g.node_mu);
      },
      "lock order violated");
  EXPECT_DEATH(
      {
        std::lock_guard node(g.node_mu);
        input.write("x");
      },
      "lock order violated");
  EXPECT_DEATH(
      {
        std::lock_guard state(g.state_mu);
        std::lock_guard share(g.share_helper_mu);
      },
      "lock order violated");
  // The no-ring lock has the leaf rank, so no other lock may be taken while it is held.
  EXPECT_DEATH(
      {
        std::lock_guard ring(g.no_ring_mu);
        std::lock_guard state(g.state_mu);
      },
      "lock order violated");
}
#endif

}  // namespace
}  // namespace call
