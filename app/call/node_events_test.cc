// The node's events against a real space store, with every helper record caught by the helper
// slot's sink.
#include "app/call/node_events.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/call/control.h"
#include "app/call/helper.h"
#include "app/call/state.h"
#include "app/call/testing/timings.h"
#include "app/lib/app_state.h"
#include "app/lib/testing_app.h"
#include "base/clock.h"
#include "base/media_header.h"
#include "core/client/publications/calls.h"
#include "core/client/testing/fixtures.h"

namespace call {
namespace {

void drive(boost::asio::awaitable<void> task) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  done.get();
}

std::string peer_record(std::uint8_t kind, std::string_view payload) {
  std::string r(1, static_cast<char>(kind));
  for (int shift = 24; shift >= 0; shift -= 8) r += static_cast<char>((payload.size() >> shift) & 0xFF);
  return r + std::string(payload);
}
std::string cmd_record(std::string_view json) { return peer_record(2, json); }

const std::string kBig = cmd_record(R"({"cmd":"video","fps":30,"h":720,"kbps":1200,"w":1280})");
const std::string kSmall = cmd_record(R"({"cmd":"video","fps":30,"h":360,"kbps":600,"w":640})");

class NodeEventsTest : public ::testing::Test {
 protected:
  NodeEventsTest()
      : state_(apptest::new_state(dir_.path())),
        host_(std::make_shared<apptest::RecordingHost>(state_)),
        app_(host_) {
    space_ = apptest::join(*state_, "s1", "Acme", {{"c-general", "public"}, {"c-dm", "dm"}});
    client_ = space_.client;
    set_helper([this](std::string r) {
      std::lock_guard lock(mu_);
      sent_.push_back(std::move(r));
    });
    in_call(false);
  }
  ~NodeEventsTest() override {
    clear_helper();
    reset_idle("");
    testing::set_timings(Timings{});
  }

  void in_call(bool dm) {
    reset_idle("");
    std::lock_guard lock(globals().state_mu);
    globals().state.phase = std::string(kPhaseInCall);
    globals().state.space = "s1";
    globals().state.channel = dm ? "c-dm" : "c-general";
    globals().state.dm = dm;
    globals().state.call_id = "0011223344556677";
    globals().state.media = "video";
  }
  void event(node::NodeEvent ev) { drive(on_node_event(app_, client_, std::move(ev))); }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(sent_, {});
  }
  std::vector<std::uint16_t> peer_ids() {
    std::vector<std::uint16_t> out;
    for (const auto& p : snapshot().peers) out.push_back(p.peer);
    return out;
  }
  std::size_t emits() { return host_->emitted().size(); }
  std::string count_messages() {
    return client::testing::query_rows(*client_, "SELECT count(*) FROM messages");
  }

  apptest::TempDir dir_;
  std::shared_ptr<lib::AppState> state_;
  std::shared_ptr<apptest::RecordingHost> host_;
  shell::AppHandle app_;
  apptest::Space space_;
  std::shared_ptr<client::Client> client_;
  std::mutex mu_;
  std::vector<std::string> sent_;
};

TEST_F(NodeEventsTest, JoinsAndLeavesKeepTheListAndTheProfile) {
  const std::string eva = space_.eva->device_key();
  event(node::Joined{3, eva, "Eva", "direct"});
  EXPECT_EQ(take(), (std::vector<std::string>{cmd_record(R"({"cmd":"peer_add","peer":3})"), kBig}));
  const auto first = snapshot().peers;
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].person, "p-eva");
  EXPECT_EQ(first[0].route, "direct");
  EXPECT_FALSE(first[0].state.mic || first[0].state.cam || first[0].state.screen || first[0].state.hand);
  event(node::Joined{4, "ab", "Otro", "relay"});
  EXPECT_EQ(take(), (std::vector<std::string>{cmd_record(R"({"cmd":"peer_add","peer":4})"), kSmall}));
  EXPECT_EQ(snapshot().peers[1].person, "");
  // The same participant again: replaced and put last.
  event(node::Joined{3, eva, "Eva", "relay"});
  EXPECT_EQ(peer_ids(), (std::vector<std::uint16_t>{4, 3}));
  EXPECT_EQ(snapshot().peers[1].route, "relay");
  take();
  event(node::Left{4, "ab", "Otro", "left"});
  EXPECT_EQ(take(), (std::vector<std::string>{cmd_record(R"({"cmd":"peer_remove","peer":4})"), kBig}));
  event(node::Left{3, eva, "Eva", "timeout"});
  EXPECT_EQ(take(), (std::vector<std::string>{cmd_record(R"({"cmd":"peer_remove","peer":3})"), kBig}));
  // Nobody left of a group call: it goes on, and the own message is untouched.
  EXPECT_EQ(snapshot().phase, kPhaseInCall);
  // Unknown participant: still removed from the helper.
  event(node::Left{9, "cd", "x", "left"});
  EXPECT_EQ(take(), (std::vector<std::string>{cmd_record(R"({"cmd":"peer_remove","peer":9})"), kBig}));
}

TEST_F(NodeEventsTest, TheFirstAnswerMovesTheCallOnAndMarksTheDoorsMessageLive) {
  model::Call c;
  c.id = "0011223344556677";
  c.state = "ringing";
  c.media = "video";
  auto msg = client::post_call_message(*client_, "c-dm", "Llamada", c);
  ASSERT_TRUE(msg) << msg.error().display();
  in_call(true);
  {
    std::lock_guard lock(globals().state_mu);
    globals().state.phase = std::string(kPhaseRingingOut);
    globals().state.door = true;
    globals().state.msg = *msg;
  }
  const std::int64_t before = base::now_ms();
  event(node::Joined{3, space_.eva->device_key(), "Eva", "direct"});
  const CallView v = snapshot();
  EXPECT_EQ(v.phase, kPhaseInCall);
  EXPECT_GE(v.started, before);
  EXPECT_EQ(client::testing::query_rows(*client_, "SELECT json_extract(call,'$.state') FROM messages WHERE id='" +
                                                      *msg + "'"),
            "live\n");
  EXPECT_EQ(emits(), 1u);
  // The other side of a direct call leaves: the call ends with "left", the message "ended".
  drive(on_node_event(app_, client_, node::Left{3, "", "", "left"}));
  EXPECT_EQ(snapshot().phase, kPhaseIdle);
  EXPECT_EQ(snapshot().last_end, "left");
  EXPECT_EQ(client::testing::query_rows(*client_, "SELECT json_extract(call,'$.state') FROM messages WHERE id='" +
                                                      *msg + "'"),
            "ended\n");
}

TEST_F(NodeEventsTest, ADirectCallEndsOnlyWhenTheLastOneLeftOnPurpose) {
  in_call(true);
  event(node::Left{5, "", "", "timeout"});
  EXPECT_EQ(snapshot().phase, kPhaseInCall);
  const std::uint32_t before = globals().generation.load();
  event(node::Left{5, "", "", "left"});
  EXPECT_EQ(snapshot().phase, kPhaseIdle);
  EXPECT_EQ(snapshot().last_end, "left");
  EXPECT_EQ(globals().generation.load(), before + 1);
}

TEST_F(NodeEventsTest, MediaReachesTheHelperAsPeerRecords) {
  event(node::Audio{3, {0xAA, 0xBB}});
  base::MediaHeader h{7, 123456, true, 1920, 1080};
  event(node::Video{0, 3, h, {0x01}});
  event(node::Video{1, 3, h, {0x02, 0x03}});
  const auto sent = take();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], peer_record(5, std::string("\x00\x03\xAA\xBB", 4)));
  const auto header = base::write_media_header(h);
  const std::string head(reinterpret_cast<const char*>(header.data()), header.size());
  EXPECT_EQ(sent[1], peer_record(4, std::string("\x00\x03", 2) + head + "\x01"));
  EXPECT_EQ(sent[2], peer_record(4, std::string("\x80\x03", 2) + head + "\x02\x03"));
  EXPECT_EQ(head.substr(0, 8), std::string("\0\0\0\0\0\0\0\x07", 8));  // big-endian
  EXPECT_EQ(emits(), 0u);
}

TEST_F(NodeEventsTest, StateKeyBitrateAndRefusals) {
  event(node::Joined{3, "ab", "Otro", "direct"});
  take();
  wire::PeerState sharing{true, false, std::nullopt, true};
  event(node::State{3, sharing});
  EXPECT_TRUE(take().empty());  // starting to share sends nothing
  EXPECT_TRUE(snapshot().peers[0].state.screen);
  event(node::State{3, wire::PeerState{}});
  EXPECT_EQ(take(), (std::vector<std::string>{cmd_record(R"({"cmd":"tile_remove","tile":32771})")}));
  event(node::State{8, sharing});  // unknown: nothing sent, still told
  EXPECT_TRUE(take().empty());
  event(node::KeyNeeded{0});
  event(node::Bitrate{1800});
  event(node::Rejected{"ab", "bad_token"});
  EXPECT_EQ(take(), (std::vector<std::string>{cmd_record(R"({"cmd":"key"})"), cmd_record(R"({"cmd":"bitrate","kbps":1800})")}));

  // A screen key request goes to the share helper as a line, and nowhere without one.
  event(node::KeyNeeded{1});
  EXPECT_TRUE(take().empty());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto share = std::make_shared<ShareHelper>();
  share->input = std::make_shared<InputHolder>(fds[1]);
  {
    std::lock_guard lock(globals().share_helper_mu);
    globals().share_helper = share;
  }
  event(node::KeyNeeded{1});
  {
    std::lock_guard lock(globals().share_helper_mu);
    globals().share_helper = nullptr;
  }
  share.reset();  // closes the write end
  std::string line(64, '\0');
  const auto n = ::read(fds[0], line.data(), line.size());
  ::close(fds[0]);
  EXPECT_EQ(line.substr(0, n > 0 ? n : 0), "{\"cmd\":\"key\"}\n");
  EXPECT_TRUE(take().empty());
}

TEST_F(NodeEventsTest, TheLowestRemainingKeyTakesOverFromADoorThatLeft) {
  // The door's message names this very device, so that the remaining participant's key decides
  // on its own whether this device takes over.
  model::Call c;
  c.id = "0011223344556677";
  c.state = "live";
  c.media = "video";
  c.token = "dG9rZW4=";
  c.started = 1234;
  auto msg = client::post_call_message(*client_, "c-general", "Llamada", c);
  ASSERT_TRUE(msg);
  const std::string door = client_->device_key();
  const std::string rows_before = count_messages();
  const auto door_leaves = [&](std::string other, std::string reason) {
    in_call(false);
    {
      std::lock_guard lock(globals().state_mu);
      globals().state.msg = *msg;
    }
    event(node::Joined{1, door, "Puerta", "direct"});
    event(node::Joined{2, other, "Otro", "direct"});
    event(node::Left{1, door, "Puerta", reason});
  };
  // Without a node no replacement can name addresses: nothing is posted.
  door_leaves(std::string(64, 'f'), "left");
  EXPECT_EQ(count_messages(), rows_before);
  // A lower key among the rest stops the election; a lost door starts none.
  door_leaves(std::string(64, '0'), "left");
  EXPECT_EQ(snapshot().msg, *msg);
  door_leaves(std::string(64, 'f'), "timeout");
  EXPECT_EQ(snapshot().msg, *msg);
  EXPECT_FALSE(snapshot().door);
  EXPECT_EQ(count_messages(), rows_before);
}

TEST_F(NodeEventsTest, TheRingTimeoutOnlyEndsTheCallItWasStartedFor) {
  Timings t;
  t.ring_out = std::chrono::milliseconds(10);
  testing::set_timings(t);
  const auto ringing = [&](std::string msg) {
    in_call(true);
    std::lock_guard lock(globals().state_mu);
    globals().state.phase = std::string(kPhaseRingingOut);
    globals().state.msg = std::move(msg);
  };
  const std::uint32_t gen = globals().generation.load();
  ringing("m1");
  drive(ring_timeout(app_, client_, "m2", gen));
  EXPECT_EQ(snapshot().phase, kPhaseRingingOut);
  drive(ring_timeout(app_, client_, "m1", gen + 1));
  EXPECT_EQ(snapshot().phase, kPhaseRingingOut);
  {
    std::lock_guard lock(globals().state_mu);
    globals().state.phase = std::string(kPhaseInCall);
  }
  drive(ring_timeout(app_, client_, "m1", gen));
  EXPECT_EQ(snapshot().phase, kPhaseInCall);
  ringing("m1");
  drive(ring_timeout(app_, client_, "m1", gen));
  EXPECT_EQ(snapshot().phase, kPhaseIdle);
  EXPECT_EQ(snapshot().last_end, "missed");
}

}  // namespace
}  // namespace call
