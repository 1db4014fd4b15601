// Notifications on a real session bus of the test's own, shown to python3-dbusmock's
// notification server: the hints, the sound choice, and the body escaped exactly when the
// server reads markup.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/lib/notify.h"
#include "app/lib/testing_app.h"

extern char** environ;

namespace {

pid_t spawn(std::vector<std::string> argv, int out_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

std::string output_of(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

constexpr const char* kNotifications =
    "gdbus call --session --dest org.freedesktop.Notifications --object-path /org/freedesktop/Notifications "
    "--method ";

class NotifyDbusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    bus_ = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, fds[1]);
    ::close(fds[1]);
    ASSERT_GT(bus_, 0);
    std::string address;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(fds[0]);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // The application's main loop serves the bus's signals (a server that came and went); here
    // a thread of the suite's own does.
    loop_ = g_main_loop_new(nullptr, FALSE);
    loop_thread_ = std::thread([] { g_main_loop_run(loop_); });
  }
  static void TearDownTestSuite() {
    g_main_loop_quit(loop_);
    loop_thread_.join();
    g_main_loop_unref(loop_);
    stop(bus_);
  }

  void SetUp() override {
    state_ = apptest::new_state(dir_.path());
    ASSERT_TRUE(state_);
    ASSERT_TRUE(apptest::join_space(*state_, "s1", "Acme", {{"c-general", "public"}}));
    state_->settings.with([](commands::AppSettings& s) { s.notify_all = true; });
  }
  void TearDown() override { stop(mock_); }

  void start_server(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {"/usr/bin/python3", "-m", "dbusmock", "--session", "-t", "notification_daemon"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    mock_ = spawn(argv);
    ASSERT_GT(mock_, 0);
    for (int i = 0; i < 100; ++i) {
      if (output_of(std::string(kNotifications) + "org.freedesktop.DBus.Mock.GetCalls 2>/dev/null").starts_with("(")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "no notification server";
  }
  std::string calls() { return output_of(std::string(kNotifications) + "org.freedesktop.DBus.Mock.GetCalls"); }
  void announce(const std::string& preview) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(
        io, lib::notify_space_event(state_, "s1", "c-general", "p-eva", false, std::nullopt, preview),
        boost::asio::use_future);
    io.run();
    done.get();
  }

  static inline pid_t bus_ = -1;
  static inline GMainLoop* loop_ = nullptr;
  static inline std::thread loop_thread_;
  pid_t mock_ = -1;
  apptest::TempDir dir_;
  std::shared_ptr<lib::AppState> state_;
};

TEST_F(NotifyDbusTest, MarkupServerGetsTheBodyEscapedWithTheMessageSound) {
  start_server();
  announce("<b>x</b> & y");
  const std::string got = calls();
  EXPECT_NE(got.find("'Notify'"), std::string::npos) << got;
  EXPECT_NE(got.find("<'Eva · #general'>, <'&lt;b&gt;x&lt;/b&gt; &amp; y'>"), std::string::npos) << got;
  EXPECT_NE(got.find("'sound-name': <'message-new-instant'>"), std::string::npos) << got;
  EXPECT_NE(got.find("'desktop-entry': <'com.zelmar.vokra'>"), std::string::npos) << got;
  EXPECT_EQ(got.find("suppress-sound"), std::string::npos) << got;
}

TEST_F(NotifyDbusTest, PlainServerGetsTheTextAsItIsAndSoundOffIsSuppressed) {
  start_server({"-p", R"({"capabilities": "body"})"});
  state_->settings.with([](commands::AppSettings& s) { s.sound = false; });
  announce("<b>x</b> & y");
  const std::string got = calls();
  EXPECT_NE(got.find("<'<b>x</b> & y'>"), std::string::npos) << got;
  EXPECT_NE(got.find("'suppress-sound': <true>"), std::string::npos) << got;
  EXPECT_EQ(got.find("sound-name"), std::string::npos) << got;
}

}  // namespace
