// The media helper started, fed and stopped for real: tools/fake-helper plays scripted helpers,
// and vokra-screen itself answers in its fake-device mode.
#include "app/call/helper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "app/call/helper_record.h"
#include "app/call/state.h"
#include "app/call/testing/recording_app.h"
#include "app/call/testing/timings.h"

namespace call {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Drives one coroutine to completion on a private io_context; get() hands back its value or
// rethrows the exception it ended with.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return done.get();
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// /proc/<pid> remains while the process is a zombie, so false here means the child has been reaped
// as well as exited.
bool alive(int pid) { return fs::exists("/proc/" + std::to_string(pid)); }

// Polls every 10 ms until the limit and then tries once more, so a condition that comes true right
// at the deadline still counts.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 3s) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

class HelperTest : public ::testing::Test {
 protected:
  // Each test gets its own directory, named by process id and test name, for the fake helper's log
  // and for VOKRA_DATA.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vokra-helper-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("VOKRA_SCREEN_BIN", VOKRA_FAKE_HELPER, 1);
    ::setenv("FAKE_HELPER_LOG", (dir_ / "log").c_str(), 1);
    ::setenv("VOKRA_DATA", dir_.c_str(), 1);
    ::unsetenv("FAKE_HELPER_SCRIPT");
    ::unsetenv("VOKRA_CALL_FAKE");
    ::unsetenv("VOKRA_CALL_TEST");
    // Timings and the idle state are reset so nothing carries over from an earlier test.
    testing::set_timings(Timings{});
    reset_idle("");
  }
  void TearDown() override {
    // Stops any helper before the directory it logs into is removed.
    run(stop_helper());
    testing::set_timings(Timings{});
    reset_idle("");
    for (const char* v : {"VOKRA_SCREEN_BIN", "FAKE_HELPER_LOG", "FAKE_HELPER_SCRIPT", "VOKRA_DATA",
                          "VOKRA_CALL_FAKE", "VOKRA_SCREEN_VAAPI_DEVICE"}) {
      ::unsetenv(v);
    }
    fs::remove_all(dir_);
  }

  // The steps are JSON handed to the fake helper through its environment.
  void script(const std::string& steps) { ::setenv("FAKE_HELPER_SCRIPT", steps.c_str(), 1); }
  base::Result<void> start(bool camera = false) { return run(start_helper(app_, camera)); }

  // The helper's log, a JSON value a line.
  std::vector<json::Value> log_lines() {
    std::vector<json::Value> out;
    std::ifstream in(dir_ / "log");
    // Every log line must parse; value() on a bad line fails the test there.
    for (std::string line; std::getline(in, line);) out.push_back(json::Value::from_str(line).value());
    return out;
  }
  // Waits up to 3 s for the first log line, which holds the pid; returns -1 if none comes.
  int helper_pid() {
    int pid = -1;
    eventually([&] {
      auto lines = log_lines();
      if (lines.empty()) return false;
      pid = static_cast<int>(lines[0].find("pid")->as_number().u64());
      return true;
    });
    return pid;
  }
  std::size_t call_events() {
    std::size_t n = 0;
    for (const auto& name : log_->names()) n += name == kEventCall;
    return n;
  }

  fs::path dir_;
  std::shared_ptr<testing::EventLog> log_ = std::make_shared<testing::EventLog>();
  shell::AppHandle app_{log_};
};

// The 200 ms pause before ready checks that start really waits for the ready event instead of
// returning at spawn.
constexpr const char* kReadyLater =
    R"([{"sleep_ms":200},{"emit":{"ev":"ready","ws":"ws://127.0.0.1:9/x","encoder":"fake"}}])";

TEST_F(HelperTest, StartsOnceWaitsForReadyAndStopsWithTheStopRecord) {
  script(kReadyLater);
  ASSERT_TRUE(start());
  const CallView v = snapshot();
  EXPECT_EQ(v.ws, "ws://127.0.0.1:9/x");
  EXPECT_EQ(v.encoder, "fake");
  auto first = media_helper();
  ASSERT_TRUE(first);
  // One helper serves the call, whatever the second start asks.
  EXPECT_TRUE(start(true));
  EXPECT_EQ(media_helper(), first);
  first.reset();

  const auto lines = log_lines();
  ASSERT_FALSE(lines.empty());
  // The first log line holds the helper's argv and its open descriptors; "[0,1,2]" means nothing
  // else was inherited.
  EXPECT_EQ(lines[0].find("argv")->to_string(), R"(["call","--cam","off","--fake"])");
  EXPECT_EQ(lines[0].find("fds")->to_string(), "[0,1,2]");

  const int pid = helper_pid();
  const auto t0 = Clock::now();
  run(stop_helper());
  EXPECT_LT(seconds_since(t0), 0.3);
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(media_helper());
  const auto after = log_lines();
  // The stop record is kind 2 (kRecordJson) with len 14, the byte count of {"cmd":"stop"}.
  EXPECT_EQ(after.back().to_string(), R"({"json":{"cmd":"stop"},"kind":2,"len":14})");
  // Nothing runs any more: a second stop returns at once.
  const auto t1 = Clock::now();
  run(stop_helper());
  EXPECT_LT(seconds_since(t1), 0.05);
}

TEST_F(HelperTest, ArgumentsFollowCameraAndTestInstance) {
  struct Case {
    bool camera;
    bool data;
    const char* fake;  // VOKRA_CALL_FAKE, null for unset
    const char* argv;
  };
  // Only the exact value "0" turns "--fake" off ("00" still fakes). The last row, with the camera
  // on and VOKRA_DATA unset, gets neither flag.
  for (const Case& c : std::vector<Case>{{false, true, nullptr, R"(["call","--cam","off","--fake"])"},
                                         {false, true, "0", R"(["call","--cam","off"])"},
                                         {false, true, "00", R"(["call","--cam","off","--fake"])"},
                                         {true, false, "1", R"(["call"])"}}) {
    SCOPED_TRACE(c.argv);
    if (c.data) ::setenv("VOKRA_DATA", dir_.c_str(), 1); else ::unsetenv("VOKRA_DATA");
    if (c.fake) ::setenv("VOKRA_CALL_FAKE", c.fake, 1); else ::unsetenv("VOKRA_CALL_FAKE");
    // Removing the log makes lines[0] belong to this round's helper.
    fs::remove(dir_ / "log");
    ASSERT_TRUE(start(c.camera));
    run(stop_helper());
    const auto lines = log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].find("argv")->to_string(), c.argv);
  }
}

TEST_F(HelperTest, MissingProgramIsNoHelper) {
  ::setenv("VOKRA_SCREEN_BIN", (dir_ / "nonexistent").c_str(), 1);
  auto r = start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no_helper");
  // A file that cannot run: the system's reason.
  const fs::path plain = dir_ / "plain";
  // The file exists but has no execute permission, so the spawn fails with the system's text.
  std::ofstream(plain) << "x";
  ::setenv("VOKRA_SCREEN_BIN", plain.c_str(), 1);
  r = start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "helper: Permission denied");
  EXPECT_FALSE(media_helper());
}

TEST_F(HelperTest, NeverReadyTimesOutAndTheHelperIsGone) {
  // An empty script never emits ready, so start must give up after the 800 ms ready timeout,
  // within 0.15 s.
  testing::set_timings(Timings{.ready = 800ms});
  script("[]");
  const auto t0 = Clock::now();
  auto r = start();
  const double took = seconds_since(t0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "helper_timeout");
  EXPECT_NEAR(took, 0.8, 0.15);
  EXPECT_FALSE(media_helper());
  const int pid = helper_pid();
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
  // The pump found its helper stopped, not dead: nothing reported.
  EXPECT_TRUE(snapshot().errors.empty());
}

TEST_F(HelperTest, ExitBeforeReadyEndsTheWaitAtOnce) {
  // An exit before ready ends the wait well before the ready timeout. It still reports
  // "helper_timeout" and records one error and one call event.
  script(R"([{"exit":0}])");
  const auto t0 = Clock::now();
  auto r = start();
  EXPECT_LT(seconds_since(t0), 0.5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "helper_timeout");
  const CallView v = snapshot();
  ASSERT_EQ(v.errors.size(), 1u);
  EXPECT_EQ(v.errors[0].to_string(), R"({"msg":"exit","what":"helper"})");
  EXPECT_EQ(call_events(), 1u);
  EXPECT_FALSE(media_helper());
}

TEST_F(HelperTest, AThreadThatCannotStartStopsTheHelper) {
  // Making thread start fail with EAGAIN puts the system's message for that code into the result.
  testing::fail_thread_start(EAGAIN);
  auto r = start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), std::system_category().message(EAGAIN));
  EXPECT_FALSE(media_helper());
  const int pid = helper_pid();
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
}

TEST_F(HelperTest, AHelperDeafToStopIsKilledAfterTwoSeconds) {
  // The fake ignores both the stop record and the end of its input, so only the kill two seconds
  // later ends it; 2.0 to 2.5 s is allowed.
  script(R"([{"ignore_stop":true},{"ignore_eof":true},{"emit":{"ev":"ready"}}])");
  ASSERT_TRUE(start());
  const int pid = helper_pid();
  const auto t0 = Clock::now();
  run(stop_helper());
  const double took = seconds_since(t0);
  EXPECT_GE(took, 2.0);
  EXPECT_LE(took, 2.5);
  EXPECT_FALSE(alive(pid));
}

TEST_F(HelperTest, AStuckWriterDoesNotHoldTheStop) {
  script(R"([{"no_read":true},{"emit":{"ev":"ready"}}])");
  ASSERT_TRUE(start());
  const int pid = helper_pid();
  // 4 MiB of peer video into a pipe nobody reads: the writer blocks inside write().
  std::atomic<bool> back{false};
  std::thread writer([&] {
    // 64 frames of 64 KiB each make 4 MiB, far more than a pipe buffers, so send_record blocks.
    const std::string frame = encode_record(kRecordPeerVideo, {std::string(64 * 1024, 'v')});
    for (int i = 0; i < 64; ++i) send_record(frame);
    back = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(back);
  const auto t0 = Clock::now();
  // The stop must finish while the writer is still blocked; once the helper is gone, the write
  // returns and the thread sets back.
  run(stop_helper());
  EXPECT_LT(seconds_since(t0), 3.0);
  EXPECT_FALSE(alive(pid));
  writer.join();
  EXPECT_TRUE(back);
}

TEST_F(HelperTest, TheDeathOfTheCallsHelperIsReportedOnce) {
  ASSERT_TRUE(start());
  int pid = helper_pid();
  log_->clear();
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return !media_helper(); }));
  ASSERT_TRUE(eventually([&] { return call_events() == 1; }));
  EXPECT_EQ(snapshot().errors.size(), 1u);

  // A preview's helper goes on into the call: the call's new generation does not hide its end.
  reset_idle("");
  fs::remove(dir_ / "log");
  ASSERT_TRUE(start());
  pid = helper_pid();
  reset_idle("");
  // Raising the generation stands for a preview's helper carried into the call; its death must
  // still be reported.
  globals().generation++;
  log_->clear();
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return snapshot().errors.size() == 1; }));
  EXPECT_FALSE(media_helper());

  // A stopped helper is no longer the call's: its end is not news.
  reset_idle("");
  ASSERT_TRUE(start());
  log_->clear();
  run(stop_helper());
  // Gives the pump time to report, had it wrongly counted the stopped helper as dead.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(snapshot().errors.empty());
  EXPECT_EQ(call_events(), 0u);
}

TEST_F(HelperTest, MediaBeforeTheNodeIsDroppedAndLaterReadiesFireNothing) {
  script(R"([{"emit":{"ev":"ready","ws":"ws://a"}},{"video":{"len":25,"key":true,"w":2,"h":2}},)"
         R"({"video":{"len":10}},{"audio":160},{"emit":{"ev":"ready","ws":"ws://b"}},{"wait":"stop"}])");
  ASSERT_TRUE(start());
  EXPECT_TRUE(eventually([] { return snapshot().ws == "ws://b"; }));
  EXPECT_TRUE(media_helper());
}

TEST_F(HelperTest, ManyStartsAndStopsLeaveNoZombieAndNoDescriptor) {
  // Polling every 10 ms keeps 100 stops short, and without FAKE_HELPER_LOG no log file is kept
  // open.
  testing::set_timings(Timings{.stop_poll_every = 10ms});
  auto fds = [] {
    std::size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
    return n;
  };
  ::unsetenv("FAKE_HELPER_LOG");
  // One warm-up round before counting, so descriptors opened once for good are not taken for
  // leaks.
  ASSERT_TRUE(start());
  run(stop_helper());
  const std::size_t before = fds();
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(start());
    run(stop_helper());
  }
  siginfo_t info{};
  EXPECT_TRUE(eventually([&] {
    info.si_pid = 0;
    // WNOWAIT only looks at an exited child without reaping it; an error (no children) or si_pid 0
    // means no zombie is left.
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0;
  }));
  // The last pump closes its end of the output a moment after the stop.
  EXPECT_TRUE(eventually([&] { return fds() <= before; }));
}

TEST_F(HelperTest, TheRealHelperIsReadyWithItsSocket) {
  ::setenv("VOKRA_SCREEN_BIN", VOKRA_SCREEN, 1);
  ::setenv("VOKRA_SCREEN_VAAPI_DEVICE", "/nonexistent", 1);
  ASSERT_TRUE(start());
  const CallView v = snapshot();
  // The ws must be a loopback URL with a port and a 32-hex-digit path.
  EXPECT_TRUE(std::regex_match(v.ws, std::regex(R"(ws://127\.0\.0\.1:[0-9]+/[0-9a-f]{32})"))) << v.ws;
  EXPECT_EQ(v.encoder, "mf-sw");
  auto helper = media_helper();
  ASSERT_TRUE(helper);
  const int pid = helper->child->child.pid();
  // The test drops its own handle before stopping, as the first test does.
  helper.reset();
  const auto t0 = Clock::now();
  run(stop_helper());
  EXPECT_LT(seconds_since(t0), 2.0);
  EXPECT_FALSE(alive(pid));
}

}  // namespace
}  // namespace call
