// The share and call clean-ups and the call's peer check on a real two-device space, as
// `vokra-core-tool fixture-space` stores it (device a of Ana, device b of Eva, channel
// c-general with both).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/call/control.h"
#include "app/call/records.h"
#include "app/call/state.h"
#include "app/screen/share.h"
#include "app/screen/share_record.h"
#include "core/client/client.h"
#include "core/client/publications/calls.h"

namespace screen {
namespace {

namespace fs = std::filesystem;

class FixtureSpace : public ::testing::Test {
 protected:
  // Each test gets a fresh space under a per-process temp folder. The tool named by
  // VOKRA_CORE_TOOL writes it, device a is opened as the client, and fixture.json supplies device
  // b's key for the peer check.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vokra-fixture-" + std::to_string(::getpid()));
    // Anything left from an earlier run with the same pid is cleared first.
    fs::remove_all(root_);
    const std::string cmd = std::string(VOKRA_CORE_TOOL) + " fixture-space " + root_.string() +
                            " >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto c = client::open({root_ / "a", "test", "linux", "Vokra 0.5.3"});
    ASSERT_TRUE(c) << c.error().display();
    a_ = *c;
    std::ifstream f(root_ / "fixture.json");
    std::stringstream text;
    text << f.rdbuf();
    auto fixture = json::Value::from_str(text.str());
    ASSERT_TRUE(fixture);
    b_device_ = fixture->find("b_device")->as_string();
  }
  void TearDown() override {
    // The client is released before its folder is removed.
    a_.reset();
    fs::remove_all(root_);
  }

  // Posts a share from device a in c-general with `started` fixed at 1, so a test can put the
  // clean-up's cut-off on either side of it. It returns the message id, or "" on failure.
  std::string post_share() {
    model::ScreenShare share;
    share.device = a_->device_key();
    share.token = "0123456789abcdef";
    share.source = "screen:0";
    share.started = 1;
    auto id = client::post_screen_message(*a_, "c-general", "Sharing my screen", share);
    EXPECT_TRUE(id) << id.error().display();
    return id ? *id : "";
  }

  fs::path root_;
  std::shared_ptr<client::Client> a_;
  std::string b_device_;
};

// The slot names the second share as running. The cut-off lies above every start time, so only the
// first share is ended and exactly the running one stays live.
TEST_F(FixtureSpace, StaleSharesEndAndTheRunningOneStays) {
  const std::string first = post_share();
  const std::string second = post_share();
  // A local slot is used, not ShareSlot::get(), so the process-wide slot is left untouched.
  ShareSlot slot;
  slot.with([&](CurrentShare& cur) {
    cur = std::make_shared<ShareRecord>();
    cur->msg = second;
  });
  end_stale_shares(*a_, "Screen sharing ended", std::numeric_limits<std::int64_t>::max(), slot);
  auto live = client::own_screen_messages(*a_);
  ASSERT_TRUE(live) << live.error().display();
  ASSERT_EQ(live->size(), 1u);
  EXPECT_EQ(live->front().first, second);
}

// The start-up clean-up ends only what earlier runs left: a share or call of this run may be
// posted before its slot or state names it, and a pass in between must leave it live.
TEST_F(FixtureSpace, TheCleanUpLeavesSharesAndCallsStartedSinceItBegan) {
  const std::string share = post_share();  // started at 1 ms
  ShareSlot empty;
  // The cut-off is exclusive: a share started at 1 is not before 1, so it stays; with a cut-off of
  // 2 it is ended.
  end_stale_shares(*a_, "Screen sharing ended", 1, empty);
  auto live = client::own_screen_messages(*a_);
  ASSERT_TRUE(live) << live.error().display();
  EXPECT_EQ(live->size(), 1u);
  end_stale_shares(*a_, "Screen sharing ended", 2, empty);
  live = client::own_screen_messages(*a_);
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->empty());

  model::Call call;
  call.id = "k2";
  call.media = "audio";
  call.started = 5;
  ASSERT_TRUE(client::post_call_message(*a_, "c-general", "Call", call));
  {
    // The call state is set idle with no message, under its lock, so mark_ended finds no running
    // call and only the time cut-off decides.
    std::lock_guard lock(call::globals().state_mu);
    call::globals().state.phase = std::string(call::kPhaseIdle);
    call::globals().state.msg.clear();
  }
  // The call started at 5: a cut-off of 5 keeps it and 6 ends it, the same exclusive rule as for
  // shares.
  call::mark_ended(*a_, "Call ended", 5);
  auto open = client::own_call_messages(*a_);
  ASSERT_TRUE(open) << open.error().display();
  EXPECT_EQ(open->size(), 1u);
  call::mark_ended(*a_, "Call ended", 6);
  open = client::own_call_messages(*a_);
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->empty());
}

// Both calls share the id k1, so only the message id in the call state tells the running one
// apart.
TEST_F(FixtureSpace, StaleCallsEndExceptTheRunningCallsMessage) {
  auto post = [&] {
    model::Call call;
    call.id = "k1";
    call.media = "audio";
    auto id = client::post_call_message(*a_, "c-general", "Call", call);
    EXPECT_TRUE(id) << id.error().display();
    return id ? *id : "";
  };
  const std::string first = post();
  const std::string second = post();
  auto set_call = [&](std::string_view phase) {
    std::lock_guard lock(call::globals().state_mu);
    call::globals().state.phase = std::string(phase);
    call::globals().state.msg = second;
  };
  set_call(call::kPhaseInCall);
  // The second message survives only because the in-call state names it.
  call::mark_ended(*a_, "Call ended");
  auto open = client::own_call_messages(*a_);
  ASSERT_TRUE(open) << open.error().display();
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ(open->front().first, second);
  // Idle, the same message id is no longer the running call's.
  set_call(call::kPhaseIdle);
  call::mark_ended(*a_, "Call ended");
  open = client::own_call_messages(*a_);
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->empty());
  // The call globals are process-wide, so the test puts them back before it ends.
  call::reset_idle("");
}

TEST_F(FixtureSpace, PeerCheckNamesThePersonOrRefuses) {
  // peer_check binds the client and the channel and returns a check from a device key to the
  // person's name. Device b gives Eva, and a key that belongs to no member fails with
  // not_in_space.
  auto check = call::peer_check(a_, "c-general");
  auto eva = check(b_device_);
  ASSERT_TRUE(eva) << eva.error().display();
  EXPECT_EQ(*eva, "Eva");
  auto stranger = check(std::string(64, 'e'));
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().display(), "not_in_space");
}

}  // namespace
}  // namespace screen
