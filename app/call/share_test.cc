// Screen sharing from within a call and the in-call controls, with the fake helper in its share
// mode and two real call nodes on loopback: Ana's in the node slot, Eva's joined to it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/call/commands.h"
#include "app/call/end.h"
#include "app/call/helper.h"
#include "app/call/node_events.h"
#include "app/call/state.h"
#include "app/call/testing/recording_app.h"
#include "app/call/testing/timings.h"
#include "app/lib/runtime.h"
#include "app/lib/testing_app.h"
#include "base/clock.h"
#include "base/testing/log_lines.h"
#include "call/node/dial.h"
#include "call/node/ops.h"
#include "net/identity/generate.h"
#include "screen/settings/internet_config.h"

namespace call {
namespace {

using namespace std::chrono_literals;

// Runs a coroutine on the application's runtime and blocks the test thread until it finishes,
// returning its value or rethrowing its exception.
template <class T>
T run_task(boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(lib::runtime(), std::move(task), boost::asio::use_future).get();
}

// Throws through value() when the text is not JSON, so a malformed answer fails the test.
json::Value json_of(const std::string& text) { return json::Value::from_str(text).value(); }

// Reads the fake helper's log as one JSON object per line; lines that do not parse are skipped,
// and a missing file gives an empty list.
std::vector<json::Value> read_log(const std::filesystem::path& path) {
  std::vector<json::Value> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (auto v = json::Value::from_str(line)) out.push_back(std::move(*v));
  }
  return out;
}

// Pids and times: never negative, so read as unsigned.
std::int64_t int_of(const json::Value* v) { return static_cast<std::int64_t>(v->as_number().u64()); }

// Signal 0 sends nothing and only checks the process: ESRCH means no such process, so the helper
// has exited and been reaped; a zombie would still be found.
bool reaped(std::int64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH; }

// A call node and its event stream as node::start returns them; the events are optional so they
// can be moved out or left empty.
struct ShareNode {
  std::shared_ptr<node::CallNode> node;
  std::optional<node::NodeEvents> events;
};

class CallScreen : public ::testing::Test {
 protected:
  // Every test points the helper binary at the fake helper, logs into the test's temporary
  // directory and starts with no script.
  CallScreen() {
    ::setenv("VOKRA_SCREEN_BIN", VOKRA_FAKE_HELPER, 1);
    ::setenv("FAKE_HELPER_LOG", log_path().c_str(), 1);
    ::unsetenv("FAKE_HELPER_SCRIPT");
    host_ = std::make_shared<testing::EventLog>();
    app_ = std::make_shared<shell::AppHandle>(host_);
  }
  // Teardown turns the share off, takes Ana's node out of the slot under the node mutex and leaves
  // it after the mutex is released, leaves Eva's node, then restores the environment, timings and
  // idle state so the next test starts clean.
  ~CallScreen() override {
    run_task(share_screen(*app_, false, std::nullopt));
    std::shared_ptr<node::CallNode> ana;
    {
      std::lock_guard lock(globals().node_mu);
      ana = std::exchange(globals().node, nullptr);
    }
    if (ana) run_task(leave_node(ana));
    if (eva_.node) run_task(leave_node(eva_.node));
    for (const char* v : {"VOKRA_SCREEN_BIN", "FAKE_HELPER_LOG", "FAKE_HELPER_SCRIPT"}) ::unsetenv(v);
    testing::set_timings(Timings{});
    reset_idle("");
  }

  std::filesystem::path log_path() const { return dir_.path() / "helper.log"; }
  static void script(const std::string& steps) { ::setenv("FAKE_HELPER_SCRIPT", steps.c_str(), 1); }

  // Starts a node on loopback with an ephemeral port and a fresh identity; both nodes get the same
  // call id and key bytes, and every name lookup answers "Ana".
  static ShareNode start_node() {
    auto identity = std::move(identity::generate_identity_pkcs8()->network);
    node::NodeConfig cfg = node::default_config("c0c1c2c3c4c5c6c7", base::Bytes(32, 3));
    cfg.bind = node::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    cfg.announce = std::vector<std::string>{"127.0.0.1:0"};
    auto started = node::start(lib::runtime().get_executor(), identity, std::move(cfg),
                               [](const std::string&) -> base::Result<std::string> { return std::string("Ana"); });
    EXPECT_TRUE(started) << started.error().display();
    return ShareNode{started->node, std::move(started->events)};
  }

  // Ana's node in the slot and Eva's joined to it.
  void start_call() {
    ShareNode ana = start_node();
    eva_ = start_node();
    {
      std::lock_guard lock(globals().node_mu);
      globals().node = ana.node;
    }
    {
      std::lock_guard lock(globals().state_mu);
      globals().state.phase = std::string(kPhaseInCall);
    }
    ana_events_ = std::move(ana.events);
    // Eva dials Ana's device at the addresses Ana's node reports.
    const auto joined = run_task(node::join(*eva_.node, ana.node->core()->device, screen::parse_addrs(ana.node->addrs())));
    ASSERT_TRUE(joined) << joined.error().display();
    // Eva's side returns first; frames go only to peers Ana's node has taken in.
    ASSERT_TRUE(apptest::eventually([&] {
      // Ana's events are drained until a Joined shows up; those before it are discarded.
      while (auto ev = ana_events_->try_receive()) {
        if (std::holds_alternative<node::Joined>(*ev)) return true;
      }
      return false;
    }));
  }

  // Eva's next event of type E that `take` accepts within about three seconds; the events of
  // E before it are dropped, those of other types kept for later.
  template <class E>
  std::optional<E> eva_gets(const std::function<bool(const E&)>& take = [](const E&) { return true; }) {
    // Events of other types stay in eva_seen_ in order, so a later call for another type still
    // finds them.
    std::optional<E> found;
    apptest::eventually([&] {
      while (auto ev = eva_.events->try_receive()) eva_seen_.push_back(std::move(*ev));
      for (auto it = eva_seen_.begin(); it != eva_seen_.end();) {
        const E* e = std::get_if<E>(&*it);
        if (e == nullptr) {
          ++it;
          continue;
        }
        const bool taken = take(*e);
        if (taken) found = *e;
        // Each examined E is erased whether taken or not, so an earlier rejected state never
        // matches again.
        it = eva_seen_.erase(it);
        if (taken) return true;
      }
      return false;
    });
    return found;
  }

  long calls_emitted() {
    const auto names = host_->names();
    return std::ranges::count(names, std::string(kEventCall));
  }
  // Exactly one "call" event in the end, and none more a little later.
  bool one_call_event() {
    // Waits for a first "call" event, then 300 ms more, so a late duplicate would also be counted.
    if (!apptest::eventually([&] { return calls_emitted() >= 1; })) return false;
    std::this_thread::sleep_for(300ms);
    return calls_emitted() == 1;
  }
  static bool sharing() {
    std::lock_guard lock(globals().share_helper_mu);
    return globals().share_helper != nullptr;
  }

  // Both helpers drive share_screen on the runtime: true with an optional source to start, false
  // to stop.
  Answer on(std::optional<std::string> source = std::nullopt) {
    return run_task(share_screen(*app_, true, std::move(source)));
  }
  Answer off() { return run_task(share_screen(*app_, false, std::nullopt)); }

  apptest::TempDir dir_;
  std::shared_ptr<testing::EventLog> host_;
  std::shared_ptr<shell::AppHandle> app_;
  ShareNode eva_;
  std::deque<node::NodeEvent> eva_seen_;
  std::optional<node::NodeEvents> ana_events_;
};

TEST_F(CallScreen, WithoutACallNoHelperStarts) {
  // Without a call the start fails before anything runs: no helper log is written and no call
  // event is emitted.
  EXPECT_EQ(on(), std::unexpected(std::string("not_in_call")));
  EXPECT_FALSE(std::filesystem::exists(log_path()));
  EXPECT_FALSE(snapshot().me.screen);
  EXPECT_EQ(calls_emitted(), 0);
}

TEST_F(CallScreen, AHelperThatCannotStartIsTheSystemsText) {
  start_call();
  const auto plain = dir_.path() / "not-a-program";
  // The file has no execute permission, so starting it fails and the system's error text comes
  // back after "helper: ".
  std::ofstream(plain) << "#!/bin/sh\n";
  ::setenv("VOKRA_SCREEN_BIN", plain.c_str(), 1);
  EXPECT_EQ(on(), std::unexpected(std::string("helper: Permission denied")));
  EXPECT_FALSE(sharing());
  EXPECT_EQ(calls_emitted(), 0);
}

TEST_F(CallScreen, ASharedScreenReachesThePeerAsTrackOneUntilItIsTurnedOff) {
  start_call();
  script(R"([{"emit":{"ev":"ready","source":"monitor","w":1280,"h":720}},
             {"video":{"key":true,"w":1280,"h":720,"len":100,"seq":1}},
             {"video":{"len":24}},
             {"video":{"w":1280,"h":720,"len":25,"seq":2}},
             {"emit":{"ev":"stats","fps":30}}])");
  logtest::LogLines lines(kLogTarget);
  const Answer shared = on();
  ASSERT_TRUE(shared) << shared.error();
  EXPECT_TRUE(json_of(*shared).find("me")->find("screen")->as_bool());
  EXPECT_EQ(calls_emitted(), 1);
  const auto log = read_log(log_path());
  ASSERT_FALSE(log.empty());
  // The helper's first log line holds the arguments it was started with; the expected list pins
  // the source, border and bitrate.
  EXPECT_EQ(log[0].find("argv")->to_string(), R"(["share","--source","monitor:0","--border","--kbps","2500"])");

  // Eva hears that Ana shares, then gets her key frame and the empty delta frame on track 1.
  EXPECT_TRUE(eva_gets<node::State>([](const node::State& s) { return s.state.screen; }));
  // The 100-byte key frame arrives with 75 bytes of data, so the media header is 25 bytes; the
  // 24-byte record is shorter than a header and dropped, and the 25-byte one arrives as an empty
  // delta.
  const auto key = eva_gets<node::Video>();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->track, 1);
  EXPECT_TRUE(key->header.key);
  EXPECT_EQ(key->header.width, 1280u);
  EXPECT_EQ(key->data.size(), 75u);
  const auto delta = eva_gets<node::Video>();
  ASSERT_TRUE(delta);
  EXPECT_EQ(delta->track, 1);
  EXPECT_FALSE(delta->header.key);
  EXPECT_TRUE(delta->data.empty());
  EXPECT_TRUE(lines.has("info llamada: mi pantalla: clave 1280x720 (100 bytes)"));
  // Only the key frame writes an info line; the delta frame logs nothing.
  EXPECT_EQ(std::ranges::count_if(lines.lines(), [](const std::string& l) { return l.find("clave") != l.npos; }), 1);

  // A second "on" while sharing changes nothing and starts nothing.
  const Answer again = on("fake:640x480");
  ASSERT_TRUE(again);
  EXPECT_TRUE(json_of(*again).find("me")->find("screen")->as_bool());
  // The log still holds one "argv" line: the second start launched no helper, and the source it
  // named went unused.
  EXPECT_EQ(std::ranges::count_if(read_log(log_path()), [](const json::Value& v) { return v.find("argv"); }), 1);

  // A line sent to the running helper is logged before the stop that off sends, so the log's last
  // two lines are the key command, then stop.
  send_screen_line("{\"cmd\":\"key\"}\n");
  host_->clear();
  const Answer stopped = off();
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(json_of(*stopped).find("me")->find("screen")->as_bool());
  EXPECT_FALSE(sharing());
  EXPECT_TRUE(eva_gets<node::State>([](const node::State& s) { return !s.state.screen; }));
  const auto after = read_log(log_path());
  EXPECT_EQ(after[after.size() - 2].to_string(), R"({"line":{"cmd":"key"}})");
  EXPECT_EQ(after.back().to_string(), R"({"line":{"cmd":"stop"}})");
  // By the time off answers, the first helper's process is gone.
  EXPECT_TRUE(reaped(int_of(log[0].find("pid"))));
  // The off's "call" and the ended pump's; then off again: the same view, told once more.
  EXPECT_TRUE(apptest::eventually([&] { return calls_emitted() == 2; }));
  const Answer twice = off();
  ASSERT_TRUE(twice);
  EXPECT_EQ(json_of(*twice).find("me")->to_string(), json_of(*stopped).find("me")->to_string());
  // Every off emits a call view, even when nothing was sharing: 2 before this one, 3 after.
  EXPECT_EQ(calls_emitted(), 3);
}

TEST_F(CallScreen, AFirstEventOtherThanReadyStopsTheHelperAndSaysWhy) {
  start_call();
  struct Case {
    std::string steps, answer;
    bool reads_stop;
  };
  // Each case gives the helper's steps, the error the start must answer, and whether the helper
  // was still reading when told to stop.
  const std::array cases = {
      Case{R"([{"emit":{"ev":"cancelled"}}])", "cancelled", true},
      Case{R"([{"emit":{"ev":"error","msg":"sin imagen"}}])", "capture: sin imagen", true},
      Case{R"([{"emit":{"ev":"error"}}])", "capture: ?", true},
      Case{R"([{"emit":{"ev":"error","msg":7}}])", "capture: ?", true},
      Case{R"([{"raw":"020000000378797a"}])", "capture: ?", true},  // no JSON: null
      Case{R"([{"exit":0}])", "capture: helper_exit", false},
      Case{R"([{"wait":"stop"}])", "capture: timeout", true},
  };
  // share_first is cut to 500 ms so that the case that waits until it is stopped ends quickly with
  // "timeout".
  Timings t;
  t.share_first = 500ms;
  testing::set_timings(t);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    // Each case starts with a fresh log and an empty event list, so its own pid is read first and
    // only its own event is counted.
    std::filesystem::remove(log_path());
    host_->clear();
    script(c.steps);
    EXPECT_EQ(on(), std::unexpected(c.answer));
    EXPECT_FALSE(snapshot().me.screen);
    EXPECT_FALSE(sharing());
    EXPECT_TRUE(one_call_event());
    const auto log = read_log(log_path());
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(reaped(int_of(log[0].find("pid"))));
    // Only the helper that exited by itself never read the stop line; every other case must end on
    // it.
    EXPECT_EQ(log.back().to_string() == R"({"line":{"cmd":"stop"}})", c.reads_stop) << log.back().to_string();
  }
}

TEST_F(CallScreen, AHelperThatEndsByItselfEndsTheShare) {
  start_call();
  // It exits; it says it stopped and waits to be told; it fails after its first event.
  for (const char* steps : {R"([{"emit":{"ev":"ready"}},{"sleep_ms":300},{"exit":0}])",
                            R"([{"emit":{"ev":"ready"}},{"sleep_ms":300},{"emit":{"ev":"stopped"}},{"wait":"stop"}])",
                            R"([{"emit":{"ev":"ready"}},{"emit":{"ev":"stats"}},{"sleep_ms":300},)"
                            R"({"emit":{"ev":"error","msg":"x"}},{"wait":"stop"}])"}) {
    // The log is cleared on each run so that read_log's first line carries this helper's pid.
    SCOPED_TRACE(steps);
    std::filesystem::remove(log_path());
    script(steps);
    ASSERT_TRUE(on());
    ASSERT_TRUE(eva_gets<node::State>([](const node::State& s) { return s.state.screen; }));
    // Events are cleared after the start's own call event, so one_call_event counts only the one
    // from the ended share.
    host_->clear();
    EXPECT_TRUE(apptest::eventually([] { return !snapshot().me.screen && !sharing(); }));
    EXPECT_TRUE(one_call_event());
    EXPECT_TRUE(eva_gets<node::State>([](const node::State& s) { return !s.state.screen; }));
    EXPECT_TRUE(apptest::eventually([&] { return reaped(int_of(read_log(log_path())[0].find("pid"))); }));
  }
}

TEST_F(CallScreen, OfTwoStartsAtOnceOneHelperStays) {
  start_call();
  // Two starts race; both answers must show the same view with the screen on.
  const auto answers = apptest::twice_at_once([&] { return on(); });
  ASSERT_TRUE(answers[0] && answers[1]);
  EXPECT_EQ(*answers[0], *answers[1]);
  EXPECT_TRUE(json_of(*answers[0]).find("me")->find("screen")->as_bool());
  std::vector<std::int64_t> pids;
  for (const auto& v : read_log(log_path())) {
    if (const json::Value* pid = v.find("pid")) pids.push_back(int_of(pid));
  }
  // The second start either found the slot taken at once or started a helper that lost.
  ASSERT_GE(pids.size(), 1u);
  ASSERT_LE(pids.size(), 2u);
  // All helpers but one end up gone, and that one holds the slot.
  EXPECT_TRUE(apptest::eventually([&] { return std::ranges::count_if(pids, reaped) == static_cast<std::ptrdiff_t>(pids.size()) - 1; }));
  EXPECT_TRUE(sharing());
}

TEST_F(CallScreen, TheLateEndOfAStoppedShareLeavesTheNextOne) {
  start_call();
  // The first helper's output stays open a second after it went: its reader ends late.
  script(R"([{"emit":{"ev":"ready"}},{"linger_ms":1000}])");
  // The first share is stopped while its output stays open for another second, so its pump ends
  // after the second share is on.
  ASSERT_TRUE(on());
  ASSERT_TRUE(off());
  script(R"([{"emit":{"ev":"ready"}}])");
  const Answer second = on();
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(json_of(*second).find("me")->find("screen")->as_bool());
  // This is long enough for the first pump's late end, which must not stop the second share, whose
  // helper is not the one it owned.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(sharing());
  EXPECT_TRUE(snapshot().me.screen);
}

TEST_F(CallScreen, InCallControlsReachTheMediaHelperAndThePeer) {
  start_call();
  std::array<int, 2> fds{};
  // The media helper's input is a nonblocking pipe: records() returns whatever was written, and an
  // empty string when nothing was.
  ASSERT_EQ(::pipe2(fds.data(), O_NONBLOCK), 0);
  auto media = std::make_shared<MediaHelper>();
  media->input = std::make_shared<InputHolder>(fds[1]);
  testing::put_media_helper(media);
  const auto records = [&] {
    std::string got(4096, '\0');
    const ssize_t n = ::read(fds[0], got.data(), got.size());
    got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return got;
  };

  const std::int64_t t0 = base::now_ms();
  // Arguments are mic, cam and hand, as the checks below show: mic off, cam untouched, hand
  // raised.
  Answer set = run_task(set_media(*app_, false, std::nullopt, true));
  ASSERT_TRUE(set);
  const json::Value me = *json_of(*set).find("me");
  EXPECT_FALSE(me.find("mic")->as_bool());
  // A raised hand holds the time it was raised in Unix ms, checked between the clock readings
  // before and after the call.
  const std::int64_t hand = int_of(me.find("hand"));
  EXPECT_GE(hand, t0);
  EXPECT_LE(hand, base::now_ms());
  // Each record is a byte 2, a big-endian four-byte length, then the JSON text: 0x18 is 24, the
  // mic command's length, and 0x17 below is 23 for the cam one.
  EXPECT_EQ(records(), std::string("\x02\x00\x00\x00\x18", 5) + R"({"cmd":"mic","on":false})");
  const auto seen = eva_gets<node::State>([](const node::State& s) { return s.state.hand.has_value(); });
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->state.mic);
  EXPECT_EQ(seen->state.hand, hand);

  // The short sleep makes the hand raised again get a later millisecond than the first.
  std::this_thread::sleep_for(5ms);
  set = run_task(set_media(*app_, std::nullopt, true, true));
  EXPECT_GT(int_of(json_of(*set).find("me")->find("hand")), hand);
  EXPECT_EQ(records(), std::string("\x02\x00\x00\x00\x17", 5) + R"({"cmd":"cam","on":true})");
  set = run_task(set_media(*app_, std::nullopt, std::nullopt, false));
  EXPECT_TRUE(json_of(*set).find("me")->find("hand")->is_null());
  EXPECT_TRUE(eva_gets<node::State>([](const node::State& s) { return !s.state.hand; }));
  EXPECT_EQ(records(), "");  // the hand alone tells the helper nothing

  // Nothing given: nothing to the helper, the state resent all the same, one "call".
  host_->clear();
  set = run_task(set_media(*app_, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(set);
  EXPECT_EQ(records(), "");
  EXPECT_TRUE(eva_gets<node::State>());
  EXPECT_EQ(calls_emitted(), 1);
  // Takes the helper back out of the slot so teardown does not find it; it must still be the one
  // put in.
  EXPECT_EQ(take_media_helper_if(media), media);
  ::close(fds[0]);
}

}  // namespace
}  // namespace call
