// Starting, joining and leaving calls with real call nodes on loopback, the fake media helper
// and a real space store; the other participant is a node of Eva's own identity.
#include "app/call/commands.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/call/helper.h"
#include "app/call/state.h"
#include "app/lib/app_state.h"
#include "app/lib/runtime.h"
#include "app/lib/testing_app.h"
#include "base/clock.h"
#include "base/crypto/signing_key.h"
#include "call/node/dial.h"
#include "call/node/ops.h"
#include "core/client/events/ingest.h"
#include "core/client/testing/fixtures.h"
#include "net/identity/identity.h"
#include "screen/settings/internet_config.h"

namespace call {
namespace {

using client::testing::Key32;

// Runs the task on a private io_context on the calling thread and blocks for its answer.
Answer answer_of(boost::asio::awaitable<Answer> task) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return done.get();
}

// Runs the task on the shared runtime and blocks for its result; used for the second device's node
// operations.
template <class T>
T on_runtime(boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(lib::runtime(), std::move(task), boost::asio::use_future).get();
}

// Eva's own call node, as her device would run it.
struct EvaNode {
  std::shared_ptr<node::CallNode> node;
  std::optional<node::NodeEvents> events;
};

class CallCommands : public ::testing::Test {
 protected:
  CallCommands() {
    // Set before the app state is made: the helper binary points to the fake, data goes to the
    // temp dir, call sockets bind loopback port 0 so the system picks a free port, relays are off,
    // STUN is empty, and the helper logs into the temp dir.
    for (auto [name, value] :
         {std::pair{"VOKRA_SCREEN_BIN", VOKRA_FAKE_HELPER}, std::pair{"VOKRA_DATA", dir_.path().c_str()},
          std::pair{"VOKRA_CALL_BIND", "127.0.0.1:0"}, std::pair{"VOKRA_CALL_ANNOUNCE", "127.0.0.1:0"},
          std::pair{"VOKRA_SCREEN_RELAYS", "off"}, std::pair{"VOKRA_SCREEN_STUN", ""}}) {
      ::setenv(name, value, 1);
    }
    ::setenv("FAKE_HELPER_LOG", (dir_.path() / "helper.log").c_str(), 1);
    state_ = apptest::new_state(dir_.path() / "app");
    host_ = std::make_shared<apptest::RecordingHost>(state_);
    app_ = std::make_shared<shell::AppHandle>(host_);
    // The space has one public and one direct channel; this client's device belongs to the admin
    // person.
    space_ = apptest::join(*state_, "s1", "Acme", {{"c-general", "public"}, {"c-dm", "dm"}});
    client_ = space_.client;
    // Eva's device key made from a seed of the test's own, so that her node can be started.
    eva_seed_ = client::testing::random_key();
    eva_ = std::make_shared<client::testing::DeviceFixture>("p-eva", eva_seed_, client::testing::random_key());
    space_.eva = eva_;
    // A signed directory (version 2) lists both people and binds each device key to its person, so
    // peer names and call peers resolve.
    model::Directory dir;
    dir.space = "s1";
    dir.version = 2;
    dir.persons = {client::testing::person("p-ana", "Ana", model::Role::admin),
                   client::testing::person("p-eva", "Eva", model::Role::member)};
    dir.devices = {client::testing::device(client_->device_key(), base::hex_encode(client_->keys().box_public), "p-ana"),
                   client::testing::device(eva_->device_key(), eva_->box_public_hex(), "p-eva")};
    EXPECT_TRUE(client::testing::set_directory(*client_, space_.anchor->sign(dir)));
  }
  ~CallCommands() override {
    // Leaves any call so no node or helper outlives the test; reset_idle("") clears the last end,
    // so the next test starts with an empty one.
    answer_of(leave_call(*app_));
    for (const char* v : {"VOKRA_SCREEN_BIN", "VOKRA_DATA", "VOKRA_CALL_BIND", "VOKRA_CALL_ANNOUNCE",
                          "VOKRA_SCREEN_RELAYS", "VOKRA_SCREEN_STUN", "FAKE_HELPER_LOG"}) {
      ::unsetenv(v);
    }
    reset_idle("");
  }

  // The defaults start a video call in the public channel of "s1" with an empty ring list.
  Answer start(std::string text = "Llamada", std::string space = "s1", std::string channel = "c-general") {
    return answer_of(start_call(*app_, *state_, StartArgs{space, channel, "video", {}, text}));
  }
  Answer join(const std::string& msg) { return answer_of(join_call(*app_, *state_, "s1", msg, "video")); }
  // Rows come back as text, with columns joined by "|" and each row ending in a newline, as in
  // "live|44\n".
  std::string column(const std::string& msg, const std::string& expr) {
    return client::testing::query_rows(*client_, "SELECT " + expr + " FROM messages WHERE id='" + msg + "'");
  }

  EvaNode eva_node(const std::string& call_id, const base::Bytes& token) {
    // The identity comes from the fixture's seed, so the node speaks as the device the directory
    // lists.
    auto identity = ::identity::identity_from_pkcs8(crypto::pkcs8_v1_from_seed(eva_seed_).span());
    EXPECT_TRUE(identity);
    node::NodeConfig cfg = node::default_config(call_id, token);
    // Loopback port 0 is both bound and announced; the started node reports its real address.
    cfg.bind = node::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    cfg.announce = std::vector<std::string>{"127.0.0.1:0"};
    // The name lookup answers one fixed name for every person.
    auto started = node::start(lib::runtime().get_executor(), *identity, std::move(cfg),
                               [](const std::string&) -> base::Result<std::string> { return std::string("Ana"); });
    EXPECT_TRUE(started) << started.error().display();
    return EvaNode{started->node, std::move(started->events)};
  }

  // A call message of Eva's device naming her node as the door.
  std::string eva_posts_call(const std::string& call_id, const std::string& token, std::vector<std::string> addrs) {
    model::MsgContent m;
    m.text = "Llamada";
    model::Call c;
    c.id = call_id;
    c.state = "live";
    c.media = "video";
    c.device = eva_->device_key();
    c.addrs = std::move(addrs);
    c.token = token;
    c.started = base::now_ms();
    m.call = c;
    // Signed by the fixture device with the public channel's key, then numbered by the space
    // anchor and ingested as if received.
    auto ev = eva_->msg("c-general", space_.keys["c-general"], 0, m.serialize());
    EXPECT_TRUE(client::ingest_events(*client_, space_.anchor->number({ev}), true));
    const std::string id = client::testing::query_rows(
        *client_, "SELECT id FROM messages WHERE json_extract(call,'$.id')='" + call_id + "'");
    // Cuts the query row's trailing newline.
    return id.substr(0, id.size() - 1);
  }

  apptest::TempDir dir_;
  std::shared_ptr<lib::AppState> state_;
  std::shared_ptr<apptest::RecordingHost> host_;
  std::shared_ptr<shell::AppHandle> app_;
  apptest::Space space_;
  std::shared_ptr<client::Client> client_;
  Key32 eva_seed_{};
  std::shared_ptr<client::testing::DeviceFixture> eva_;
};

TEST_F(CallCommands, AStartedCallIsJoinedByAPeerAndLeftAsMoved) {
  const Answer started = start();
  ASSERT_TRUE(started) << started.error();
  const auto view = json::Value::from_str(*started).value();
  EXPECT_EQ(view.find("phase")->as_string(), "in_call");
  EXPECT_TRUE(view.find("door")->as_bool());
  EXPECT_FALSE(view.find("dm")->as_bool());
  const std::string msg(view.find("msg")->as_string());
  const std::string call_id(view.find("call_id")->as_string());
  // Matches the 16-character id made by start_call.
  EXPECT_EQ(call_id.size(), 16u);
  ASSERT_FALSE(msg.empty());
  // A 32-byte token encodes to 44 base64 characters.
  EXPECT_EQ(column(msg, "json_extract(call,'$.state'), length(json_extract(call,'$.token'))"), "live|44\n");
  std::shared_ptr<node::CallNode> ana;
  {
    std::lock_guard lock(globals().node_mu);
    ana = globals().node;
  }
  ASSERT_TRUE(ana);
  ASSERT_EQ(ana->addrs().size(), 1u);
  EXPECT_TRUE(ana->addrs()[0].starts_with("127.0.0.1:")) << ana->addrs()[0];
  // The announced port 0 has been replaced by the bound port.
  EXPECT_NE(ana->addrs()[0], "127.0.0.1:0");
  EXPECT_EQ(column(msg, "json_extract(call,'$.addrs')"), "[\"" + ana->addrs()[0] + "\"]\n");

  // A second start, and a start in a space that is not open, change nothing.
  EXPECT_EQ(start(), std::unexpected(std::string("busy")));
  EXPECT_EQ(start("Llamada", "nope"), std::unexpected(std::string("no_space")));
  EXPECT_EQ(snapshot().msg, msg);

  const std::string token_text =
      client::testing::query_rows(*client_, "SELECT json_extract(call,'$.token') FROM messages WHERE id='" + msg + "'");
  // The newline is cut before decoding, so the second node gets the very token the message
  // carries.
  auto token = base::base64_decode(token_text.substr(0, token_text.size() - 1), base::Base64::standard);
  ASSERT_TRUE(token);
  EvaNode eva = eva_node(call_id, *token);
  // The second device dials this device's node, which acts as the door.
  const auto joined = on_runtime(node::join(*eva.node, client_->device_key(), screen::parse_addrs(ana->addrs())));
  ASSERT_TRUE(joined) << joined.error().display();
  // Drops the test's own reference so that leaving can release the node.
  ana.reset();
  // Peers arrive asynchronously, so the view is polled.
  ASSERT_TRUE(apptest::eventually([] { return snapshot().peers.size() == 1; }));
  const CallView v = snapshot();
  EXPECT_EQ(v.peers[0].device, eva_->device_key());
  EXPECT_EQ(v.peers[0].person, "p-eva");
  EXPECT_EQ(v.peers[0].name, "Eva");

  EXPECT_EQ(answer_of(leave_call(*app_)), Answer(std::string("null")));
  EXPECT_EQ(snapshot().phase, kPhaseIdle);
  EXPECT_EQ(snapshot().last_end, "left");
  EXPECT_FALSE(media_helper());
  // Eva was still there: the call goes on without this device as its door.
  EXPECT_EQ(column(msg, "json_extract(call,'$.state'), text"), "moved|Call in progress\n");
  // A moved call no longer reads ringing or live, so joining it answers "ended".
  EXPECT_EQ(join(msg), std::unexpected(std::string("ended")));
  // Leaving while idle only says so again.
  reset_idle("x");
  EXPECT_EQ(answer_of(leave_call(*app_)), Answer(std::string("null")));
  EXPECT_EQ(snapshot().last_end, "left");
}

TEST_F(CallCommands, StartFailuresLeaveNothingRunning) {
  // An unknown channel is refused before the state is taken over, so no last end is written.
  EXPECT_EQ(start("Llamada", "s1", "x"), std::unexpected(std::string("no_channel")));
  EXPECT_EQ(snapshot().last_end, "");
  // A blank text passes the phase checks and starts the helper and node; posting then fails, so
  // the start tears down with "error" and no call message remains.
  const Answer blank = start("   ");
  EXPECT_EQ(blank, std::unexpected(std::string("mensaje vacío")));
  EXPECT_EQ(snapshot().phase, kPhaseIdle);
  EXPECT_EQ(snapshot().last_end, "error");
  EXPECT_FALSE(media_helper());
  {
    std::lock_guard lock(globals().node_mu);
    EXPECT_FALSE(globals().node);
  }
  EXPECT_EQ(client::testing::query_rows(*client_, "SELECT count(*) FROM messages WHERE call IS NOT NULL"), "0\n");
  ::setenv("VOKRA_SCREEN_BIN", "/nonexistent", 1);
  EXPECT_EQ(start(), std::unexpected(std::string("no_helper")));
  EXPECT_EQ(snapshot().last_end, "helper");
}

TEST_F(CallCommands, RingListsOfADirectCallAndOfAChannel) {
  // The own id, one other member, then ten more: the own id is skipped and the list is cut at 8,
  // which leaves the other and the first seven.
  std::vector<std::string> ring = {"p-ana", "p-eva"};
  for (int i = 1; i <= 10; ++i) ring.push_back("p-" + std::to_string(i));
  auto started = answer_of(start_call(*app_, *state_, StartArgs{"s1", "c-general", "audio", ring, "Llamada"}));
  ASSERT_TRUE(started) << started.error();
  std::string msg = snapshot().msg;
  EXPECT_EQ(column(msg, "json_extract(call,'$.ring')"),
            "[\"p-eva\",\"p-1\",\"p-2\",\"p-3\",\"p-4\",\"p-5\",\"p-6\",\"p-7\"]\n");
  // An audio start from idle leaves the camera off, and a channel call shows no caller.
  EXPECT_FALSE(snapshot().me.cam);
  EXPECT_EQ(snapshot().caller, "");
  answer_of(leave_call(*app_));
  EXPECT_EQ(column(msg, "json_extract(call,'$.state')"), "ended\n");  // nobody had joined

  // In the direct channel the given list is ignored: the other member is rung and shown as the
  // caller.
  started = answer_of(start_call(*app_, *state_, StartArgs{"s1", "c-dm", "video", {"p-1", "p-2"}, "Llamada"}));
  ASSERT_TRUE(started) << started.error();
  const CallView v = snapshot();
  EXPECT_EQ(v.phase, kPhaseRingingOut);
  EXPECT_TRUE(v.dm);
  EXPECT_EQ(v.caller, "p-eva");
  EXPECT_EQ(v.caller_name, "Eva");
  EXPECT_TRUE(v.me.cam);
  EXPECT_EQ(column(v.msg, "json_extract(call,'$.state'), json_extract(call,'$.ring')"), "ringing|[\"p-eva\"]\n");
}

TEST_F(CallCommands, JoiningThroughEvasDoorAndFindingItGone) {
  EXPECT_EQ(join("no-such-message"), std::unexpected(std::string("no_msg")));
  ASSERT_TRUE(apptest::eva_writes(space_, "c-general", "hola"));
  const std::string plain =
      client::testing::query_rows(*client_, "SELECT id FROM messages WHERE call IS NULL LIMIT 1");
  // A plain message without a call answers "no_call".
  EXPECT_EQ(join(plain.substr(0, plain.size() - 1)), std::unexpected(std::string("no_call")));

  // A fixed token and call id, so the message and the second node agree.
  const base::Bytes token(32, 7);
  const std::string call_id = "a1a2a3a4a5a6a7a8";
  EvaNode eva = eva_node(call_id, token);
  const std::string msg = eva_posts_call(call_id, base::base64_encode(token, base::Base64::standard), eva.node->addrs());
  const Answer joined = join(msg);
  ASSERT_TRUE(joined) << joined.error();
  ASSERT_TRUE(apptest::eventually([] { return snapshot().phase == kPhaseInCall && snapshot().peers.size() == 1; }));
  EXPECT_EQ(snapshot().peers[0].device, eva_->device_key());
  // A device that joined through another's door is not itself the door.
  EXPECT_FALSE(snapshot().door);
  {
    // A joined message is put on the no-ring list.
    std::lock_guard lock(globals().no_ring_mu);
    EXPECT_TRUE(globals().no_ring.contains(msg));
  }
  // The door leaves a group call: nobody remains to take over, the call stays open here.
  on_runtime(node::leave(*eva.node));
  eva.node.reset();
  ASSERT_TRUE(apptest::eventually([] { return snapshot().peers.empty(); }));
  EXPECT_EQ(snapshot().phase, kPhaseInCall);
  EXPECT_EQ(answer_of(leave_call(*app_)), Answer(std::string("null")));
  EXPECT_EQ(column(msg, "json_extract(call,'$.state')"), "live\n");  // not this device's message

  // The door is gone for good: its message still reads live, but nobody answers.
  EXPECT_EQ(join(msg), std::unexpected(std::string("unreachable")));
  EXPECT_EQ(snapshot().phase, kPhaseIdle);
  EXPECT_EQ(snapshot().last_end, "unreachable");
  EXPECT_FALSE(media_helper());
}

TEST_F(CallCommands, OfTwoJoinsAtOnceOneEntersAndTheOtherIsBusy) {
  const base::Bytes token(32, 9);
  const std::string call_id = "b1b2b3b4b5b6b7b8";
  EvaNode eva = eva_node(call_id, token);
  const std::string msg = eva_posts_call(call_id, base::base64_encode(token, base::Base64::standard), eva.node->addrs());
  const std::uint32_t before = globals().generation.load();
  // Two joins of the same message run at once; the phase re-check under the lock lets only one
  // through.
  const auto answers = apptest::twice_at_once([&] { return join(msg); });
  const int ok = (answers[0] ? 1 : 0) + (answers[1] ? 1 : 0);
  ASSERT_EQ(ok, 1) << (answers[0] ? *answers[0] : answers[0].error()) << " / "
                   << (answers[1] ? *answers[1] : answers[1].error());
  EXPECT_EQ(answers[answers[0] ? 1 : 0], std::unexpected(std::string("busy")));
  // The refused join fenced nothing: one generation step, one node, one helper.
  EXPECT_EQ(globals().generation.load(), before + 1);
  // Exactly one helper is left running, the winner's.
  EXPECT_TRUE(media_helper());
  ASSERT_TRUE(apptest::eventually([] { return snapshot().phase == kPhaseInCall && snapshot().peers.size() == 1; }));
  EXPECT_EQ(snapshot().msg, msg);
  EXPECT_EQ(snapshot().peers[0].device, eva_->device_key());
  EXPECT_EQ(answer_of(leave_call(*app_)), Answer(std::string("null")));
  on_runtime(node::leave(*eva.node));
}

TEST_F(CallCommands, OfTwoStartsAtOnceOneCallIsPosted) {
  // Two starts at once; only the one that installs its state goes on to post a message.
  const auto answers = apptest::twice_at_once([&] { return start(); });
  ASSERT_EQ((answers[0] ? 1 : 0) + (answers[1] ? 1 : 0), 1);
  EXPECT_EQ(answers[answers[0] ? 1 : 0], std::unexpected(std::string("busy")));
  EXPECT_EQ(snapshot().phase, kPhaseInCall);
  // Only one call message was posted.
  EXPECT_EQ(client::testing::query_rows(*client_, "SELECT count(*) FROM messages WHERE call IS NOT NULL"), "1\n");
  EXPECT_TRUE(media_helper());
}

}  // namespace
}  // namespace call
