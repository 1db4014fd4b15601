// Call notifications against a real space store: what rings, what only refreshes the call list,
// what follows or ends the running call; the ring's ends by timeout, decline and an answer on
// another device, with the ring-in wait shortened.
#include "app/call/incoming.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "app/call/commands.h"
#include "app/call/helper.h"
#include "app/call/node_events.h"
#include "app/call/preview.h"
#include "app/call/ringing.h"
#include "app/call/state.h"
#include "app/call/testing/timings.h"
#include "app/lib/app_state.h"
#include "app/lib/notify.h"
#include "app/lib/testing_app.h"
#include "base/clock.h"
#include "base/log.h"

namespace call {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kRingBody = "Incoming call on Vokra";
constexpr const char* kCallBody = "Open the conversation to join";
// The call id every test call carries; set_phase with this id makes the running call the same call
// as a live edit, as in TheLiveEditOfTheRunningCallIsNoNotice.
constexpr const char* kCallId = "00112233aabbccdd";

// The call module's log lines while alive.
class LogCapture {
 public:
  // Attaches a 64-line ring buffer with the bare message pattern to the call module's logger, so
  // count() sees only the newest 64 lines, each ending in a newline.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
    sink_->set_pattern("%v");
    logger_ = base::log::get(kLogTarget);
    logger_->sinks().push_back(sink_);
  }
  // Pops the last sink, so captures must end in the reverse order they began and no other sink may
  // be added meanwhile.
  ~LogCapture() { logger_->sinks().pop_back(); }
  std::size_t count(const std::string& line) const {
    std::size_t n = 0;
    for (const auto& l : sink_->last_formatted()) n += l == line + "\n";
    return n;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> logger_;
};

// Started now, so the call counts as recent. The default ring list rings this device, while the
// table's case with only "p-ivo" expects no ring.
model::Call ringing_call(std::vector<std::string> ring = {"p-ana"}) {
  model::Call c;
  c.id = kCallId;
  c.state = "ringing";
  c.media = "audio";
  c.device = std::string(64, 'e');
  c.ring = std::move(ring);
  c.started = base::now_ms();
  return c;
}

// Built from a ringing call with an empty ring list. The takeover flag marks the message that a
// takeover posts, which the table expects to give no notice.
model::Call live_call(bool takeover = false) {
  model::Call c = ringing_call({});
  c.state = "live";
  c.takeover = takeover;
  return c;
}

class IncomingTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so io_ exists before work_ and runner_. runner_ starts
  // last, and the work guard keeps io_.run() from returning at once for lack of work.
  IncomingTest()
      : state_(apptest::new_state(dir_.path())),
        host_(std::make_shared<apptest::RecordingHost>(state_)),
        app_(host_),
        work_(io_.get_executor()),
        runner_([this] { io_.run(); }) {
    space_ = apptest::join(*state_, "s1", "Acme", {{"c-general", "public"}, {"c-dm", "dm"}});
    state_->settings.with([](commands::AppSettings& s) { s.language = "en"; });
    // Notifications are recorded instead of shown; the lock is needed because they arrive from the
    // runtime thread.
    lib::set_notification_sink([this](const lib::Notification& n) -> base::Result<void> {
      std::lock_guard lock(mu_);
      notices_.push_back(n.body);
      return {};
    });
    // Shortened so a ring's timeout falls within apptest::eventually and the 600 ms sleep below.
    testing::set_timings(Timings{.ring_in = 400ms});
    // The call state is process-wide, so whatever an earlier test left behind is cleared first.
    reset_idle("");
  }
  ~IncomingTest() override {
    // The runtime's tasks may still wait on the blocking pool (a notification's round trip),
    // whose completion comes back to `io_`: it is let run out of work first, for at most 2 s,
    // so that no completion reaches a destroyed context.
    work_.reset();
    for (int i = 0; i < 200 && !io_.stopped(); ++i) std::this_thread::sleep_for(10ms);
    io_.stop();
    runner_.join();
    // Restores the sink, timings and call state so later tests in the process start from defaults.
    lib::set_notification_sink(nullptr);
    testing::set_timings(Timings{});
    reset_idle("");
  }

  // Runs `task` on the runtime thread, where the tasks it starts stay behind.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // get() blocks the test thread until the coroutine finishes and rethrows its exception. Tasks
    // it spawns detached keep running on io_ afterwards.
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
  }
  void note(std::string channel, std::string msg, model::Call call, bool mine = false, bool recent = true,
            std::string person = "p-eva") {
    // By default the message comes from "p-eva", is recent and was not written by this device.
    run(on_incoming(app_, "s1", std::move(channel), std::move(msg), std::move(person), std::move(call), mine,
                    recent));
  }
  void set_phase(std::string_view phase, std::string msg = "", std::string call_id = "") {
    // Clears the state first, then writes only phase, space, message and call id, so other fields
    // keep their idle values.
    reset_idle("");
    std::lock_guard lock(globals().state_mu);
    globals().state.phase = std::string(phase);
    globals().state.space = "s1";
    globals().state.msg = std::move(msg);
    globals().state.call_id = std::move(call_id);
  }
  // The names of the events emitted since the last look.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    const auto all = host_->emitted();
    // seen_ is a cursor, so each call returns only newer events; a call whose result is discarded
    // acts as a reset.
    for (std::size_t i = seen_; i < all.size(); ++i) out.push_back(all[i].first);
    seen_ = all.size();
    return out;
  }
  // The newest emitted event's payload; callers check events() first so the list is known not to
  // be empty.
  std::string last_payload() { return host_->emitted().back().second; }
  std::vector<std::string> notices() {
    std::lock_guard lock(mu_);
    // Swapping with an empty list means each call returns only the notices since the previous one.
    return std::exchange(notices_, {});
  }
  bool no_ring(const std::string& msg) {
    std::lock_guard lock(globals().no_ring_mu);
    // Messages in this set do not ring again; a timeout and a decline both add theirs.
    return globals().no_ring.contains(msg);
  }
  // Milliseconds plus a static counter keep ids distinct even within one millisecond and across
  // tests in one process.
  static std::string fresh_msg() { return "m-" + std::to_string(base::now_ms()) + "-" + std::to_string(++n_); }

  apptest::TempDir dir_;
  std::shared_ptr<lib::AppState> state_;
  std::shared_ptr<apptest::RecordingHost> host_;
  shell::AppHandle app_;
  apptest::Space space_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread runner_;
  std::mutex mu_;
  std::vector<std::string> notices_;
  std::size_t seen_ = 0;
  // Shared by every fixture instance, so the counter never restarts between tests.
  static inline int n_ = 0;
};

TEST_F(IncomingTest, ADirectRingFromIdleRingsUntilItsTimeoutAndNeverAgain) {
  const std::string m = fresh_msg();
  note("c-dm", m, ringing_call());
  // The ring is set up synchronously by on_incoming, so the snapshot already shows it.
  const CallView v = snapshot();
  EXPECT_EQ(v.phase, kPhaseRingingIn);
  EXPECT_EQ(v.msg, m);
  EXPECT_EQ(v.call_id, kCallId);
  EXPECT_EQ(v.media, "audio");
  EXPECT_EQ(v.caller, "p-eva");
  EXPECT_EQ(v.caller_name, "Eva");
  EXPECT_TRUE(v.dm);
  EXPECT_FALSE(v.door);
  EXPECT_EQ(v.last_end, "");
  EXPECT_EQ(notices(), std::vector<std::string>{kRingBody});
  EXPECT_EQ(host_->creates(), 1);  // the main window asked for
  EXPECT_EQ(events(), std::vector<std::string>{"call"});

  // Waits for the 400 ms ring_in timeout, which ends the ring as missed.
  ASSERT_TRUE(apptest::eventually([&] { return snapshot().phase == kPhaseIdle; }));
  EXPECT_EQ(snapshot().last_end, "missed");
  EXPECT_TRUE(no_ring(m));
  // The timeout's end emits one more "call" event.
  EXPECT_EQ(events(), std::vector<std::string>{"call"});
  // The same message arriving again is in the no-ring set, so it only refreshes the call list and
  // leaves last_end as it was.
  note("c-dm", m, ringing_call());
  EXPECT_EQ(snapshot().last_end, "missed");
  EXPECT_EQ(events(), std::vector<std::string>{"call_msg"});
  EXPECT_EQ(last_payload(), R"({"channel":"c-dm","msg":")" + m + R"(","space":"s1"})");
  EXPECT_TRUE(notices().empty());
}

TEST_F(IncomingTest, NotificationsThatDoNotRing) {
  struct Case {
    const char* what;
    std::string_view phase;  // before the notification
    model::Call call;
    bool mine, recent, declined;
    std::vector<std::string> events;
    std::vector<std::string> notices;
    // How often the busy log line appears while this case runs.
    std::size_t busy_lines;
  };
  const std::vector<std::string> msg_only{"call_msg"};
  // Each row gives the phase before the note, the call, the flags mine, recent and declined, then
  // the expected events, notices and busy lines.
  const std::vector<Case> cases{
      {"older than two minutes", kPhaseIdle, ringing_call(), false, false, false, msg_only, {}, 0},
      {"written by this device", kPhaseIdle, ringing_call(), true, true, false, msg_only, {}, 0},
      {"own person not rung", kPhaseIdle, ringing_call({"p-ivo"}), false, true, false, msg_only, {}, 0},
      {"declined before", kPhaseIdle, ringing_call(), false, true, true, msg_only, {}, 0},
      {"in a preview", kPhasePreview, ringing_call(), false, true, false, {}, {}, 1},
      {"in another call", kPhaseInCall, ringing_call(), false, true, false, {}, {}, 1},
      {"a live call elsewhere", kPhaseIdle, live_call(), false, true, false, msg_only, {kCallBody}, 0},
      {"an old live call", kPhaseIdle, live_call(), false, false, false, msg_only, {}, 0},
      {"a takeover message", kPhaseIdle, live_call(true), false, true, false, msg_only, {}, 0},
      {"an ended call", kPhaseIdle, [] { auto c = live_call(); c.state = "ended"; return c; }(), false, true, false,
       msg_only, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string m = fresh_msg();
    // Non-idle phases get a different message and call id, so the incoming call is not taken for
    // the running one.
    set_phase(c.phase, c.phase == kPhaseIdle ? "" : "m-other", c.phase == kPhaseIdle ? "" : "other-call");
    // Declining first puts the message in the no-ring set.
    if (c.declined) { EXPECT_EQ(run(decline_call(app_, m)), "null"); }
    // Drains events from setup and the decline so that only the note's events are compared.
    events();
    // A fresh capture per case counts only this note's busy lines.
    LogCapture log;
    note("c-dm", m, c.call, c.mine, c.recent);
    EXPECT_EQ(events(), c.events);
    EXPECT_EQ(notices(), c.notices);
    EXPECT_EQ(log.count(kBusyLine), c.busy_lines);
    EXPECT_EQ(snapshot().phase, c.phase);
    // The window-create count is never reset, so 0 here proves that no row rang.
    EXPECT_EQ(host_->creates(), 0);
  }
}

TEST_F(IncomingTest, TheLiveEditOfTheRunningCallIsNoNotice) {
  // The callee who has just answered: her call's message turns "live".
  set_phase(kPhaseInCall, "m-running", kCallId);
  note("c-dm", "m-running", live_call());
  EXPECT_TRUE(notices().empty());
  EXPECT_EQ(events(), std::vector<std::string>{"call_msg"});
  EXPECT_EQ(snapshot().phase, kPhaseInCall);
  // Another call going live is told even during this one.
  auto other = live_call();
  // A different id, so this is not the running call.
  other.id = "ffeeddccbbaa9988";
  note("c-general", fresh_msg(), other);
  EXPECT_EQ(notices(), std::vector<std::string>{kCallBody});
}

TEST_F(IncomingTest, ARingIntoAStateTakenMeanwhileWritesNothing) {
  set_phase(kPhaseJoining, "m-joined", "joined-call");
  events();
  LogCapture log;
  // Calls ring directly, skipping on_incoming's checks; the joining phase makes it log busy and
  // leave the state untouched.
  run(ring(app_, space_.client, "s1", "c-dm", fresh_msg(), "p-eva", ringing_call()));
  EXPECT_EQ(log.count(kBusyLine), 1u);
  const CallView v = snapshot();
  EXPECT_EQ(v.phase, kPhaseJoining);
  EXPECT_EQ(v.msg, "m-joined");
  EXPECT_EQ(v.call_id, "joined-call");
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(notices().empty());
  EXPECT_EQ(host_->creates(), 0);
}

TEST_F(IncomingTest, TheRingStopsWhenItsMessageStopsRinging) {
  // Each of these edits of the ringing message ends the ring as answered elsewhere.
  for (const char* state : {"live", "ended", "missed"}) {
    SCOPED_TRACE(state);
    const std::string m = fresh_msg();
    note("c-dm", m, ringing_call());
    ASSERT_EQ(snapshot().phase, kPhaseRingingIn);
    // Drains the ring's notice and event so that only the end's are compared.
    notices();
    events();
    auto edit = ringing_call();
    edit.state = state;
    note("c-dm", m, edit);
    ASSERT_TRUE(apptest::eventually([&] { return snapshot().phase == kPhaseIdle; }));
    EXPECT_EQ(snapshot().last_end, "answered_elsewhere");
    EXPECT_EQ(events(), std::vector<std::string>{"call"});
    EXPECT_TRUE(notices().empty());
  }
  // Whatever the phase.
  set_phase(kPhaseInCall, "m-x", kCallId);
  // Called directly, it ends even an in-call phase.
  run(answered_elsewhere(app_));
  EXPECT_EQ(snapshot().phase, kPhaseIdle);
  EXPECT_EQ(snapshot().last_end, "answered_elsewhere");
}

TEST_F(IncomingTest, TheRunningCallFollowsATakeoverAndEndsWithItsMessage) {
  set_phase(kPhaseInCall, "m-first", kCallId);
  events();
  // A takeover message in the call's channel moves the running call to the new message without
  // emitting anything.
  note("c-general", "m-second", live_call(true));
  EXPECT_EQ(snapshot().msg, "m-second");
  EXPECT_TRUE(events().empty());
  // The old door's message ending is no longer this call's.
  auto ended = live_call();
  ended.state = "ended";
  note("c-general", "m-first", ended);
  EXPECT_EQ(snapshot().phase, kPhaseInCall);
  EXPECT_EQ(events(), std::vector<std::string>{"call_msg"});
  // The door ignores its own message's end; anyone else leaves with it.
  {
    std::lock_guard lock(globals().state_mu);
    globals().state.door = true;
  }
  note("c-general", "m-second", ended);
  EXPECT_EQ(snapshot().phase, kPhaseInCall);
  {
    std::lock_guard lock(globals().state_mu);
    globals().state.door = false;
  }
  // A "missed" state also ends the call, and last_end is still "ended".
  ended.state = "missed";
  note("c-general", "m-second", ended);
  ASSERT_TRUE(apptest::eventually([&] { return snapshot().phase == kPhaseIdle; }));
  EXPECT_EQ(snapshot().last_end, "ended");
}

TEST_F(IncomingTest, DeclineEndsOnlyTheRingOfItsMessage) {
  const std::string m = fresh_msg();
  note("c-dm", m, ringing_call());
  events();
  const std::string other = fresh_msg();
  // A decline for a message that is not ringing only records it in the no-ring set.
  EXPECT_EQ(run(decline_call(app_, other)), "null");
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(no_ring(other));
  EXPECT_EQ(snapshot().phase, kPhaseRingingIn);
  EXPECT_EQ(run(decline_call(app_, m)), "null");
  EXPECT_EQ(events(), std::vector<std::string>{"call"});
  EXPECT_EQ(snapshot().phase, kPhaseIdle);
  EXPECT_EQ(snapshot().last_end, "declined");
  EXPECT_TRUE(no_ring(m));
  // The timeout that follows finds nothing of its ring.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(snapshot().last_end, "declined");
  EXPECT_TRUE(events().empty());
}

// The real helper program's stand-in, so that "gone" means a process that ended.
class IncomingHelperTest : public IncomingTest {
 protected:
  // The environment points the helper binary, its log and its data directory into the test's
  // temporary directory. The script makes the helper emit one ready event.
  IncomingHelperTest() {
    helper_dir_ = dir_.path() / "helper";
    fs::create_directories(helper_dir_);
    ::setenv("VOKRA_SCREEN_BIN", VOKRA_FAKE_HELPER, 1);
    ::setenv("FAKE_HELPER_LOG", (helper_dir_ / "log").c_str(), 1);
    ::setenv("VOKRA_DATA", helper_dir_.c_str(), 1);
    ::setenv("FAKE_HELPER_SCRIPT", R"([{"emit":{"ev":"ready","ws":"ws://127.0.0.1:9/x","encoder":"fake"}}])", 1);
  }
  ~IncomingHelperTest() override {
    // The helper is stopped before its environment is removed.
    run(stop_helper());
    for (const char* v : {"VOKRA_SCREEN_BIN", "FAKE_HELPER_LOG", "FAKE_HELPER_SCRIPT", "VOKRA_DATA"}) ::unsetenv(v);
  }
  // The helper's first log line is JSON carrying its "pid"; -1 when the line is absent, unreadable
  // or has no pid.
  int helper_pid() {
    std::ifstream in(helper_dir_ / "log");
    std::string first;
    if (!std::getline(in, first)) return -1;
    auto v = json::Value::from_str(first);
    if (!v || !v->find("pid")) return -1;
    return static_cast<int>(v->find("pid")->as_number().u64());
  }
  fs::path helper_dir_;
};

TEST_F(IncomingHelperTest, APreviewOpenedWhileRingingStopsWithTheTimeout) {
  // A longer ring gives the preview time to start the helper before the timeout ends the ring.
  testing::set_timings(Timings{.ring_in = 1500ms});
  const std::string m = fresh_msg();
  note("c-dm", m, ringing_call());
  auto previewed = run(preview(app_, "s1", "c-dm", "video"));
  ASSERT_TRUE(previewed) << previewed.error();
  EXPECT_EQ(snapshot().phase, kPhaseRingingIn);
  ASSERT_TRUE(media_helper());
  const int pid = helper_pid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(apptest::eventually([&] { return snapshot().phase == kPhaseIdle; }));
  EXPECT_EQ(snapshot().last_end, "missed");
  EXPECT_FALSE(media_helper());
  // Checks the process is gone through /proc, so the test depends on Linux.
  EXPECT_TRUE(apptest::eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
}

}  // namespace
}  // namespace call
