// Notifications on a real session bus of the test's own, shown to python3-dbusmock's
// notification server: the hints, the sound choice, and the body escaped exactly when the
// server reads markup.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/lib/notify.h"
#include "app/lib/testing_app.h"
#include "app/lib/testing_bus.h"

namespace {

using apptest::output_of;
using apptest::spawn;
using apptest::stop;

// The gdbus command line up to the method name. The mock server's GetCalls method is appended to
// list the calls it has received.
constexpr const char* kNotifications =
    "gdbus call --session --dest org.freedesktop.Notifications --object-path /org/freedesktop/Notifications "
    "--method ";

// One private bus per suite and a fresh mock server per test, which TearDown stops.
class NotifyDbusTest : public ::testing::Test {
 protected:
  // The bus's signals (a server that came and went) are served by the suite's loop thread, as
  // by the application's main loop.
  static void SetUpTestSuite() {
    bus_ = new apptest::PrivateBus;
    ASSERT_TRUE(bus_->start());
  }
  static void TearDownTestSuite() { delete bus_; }

  void SetUp() override {
    state_ = apptest::new_state(dir_.path());
    ASSERT_TRUE(state_);
    ASSERT_TRUE(apptest::join_space(*state_, "s1", "Acme", {{"c-general", "public"}}));
    // notify_all is on so that a plain message from p-eva, with no mention, counts as relevant.
    state_->settings.with([](commands::AppSettings& s) { s.notify_all = true; });
  }
  void TearDown() override { stop(mock_); }

  void start_server(const std::vector<std::string>& extra = {}) {
    // extra carries template parameters such as the server's capabilities.
    std::vector<std::string> argv = {"/usr/bin/python3", "-m", "dbusmock", "--session", "-t", "notification_daemon"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    mock_ = spawn(argv);
    ASSERT_GT(mock_, 0);
    // Waits at most 100 × 50 ms = 5 s for the server to answer GetCalls with a tuple, meaning it
    // is on the bus.
    for (int i = 0; i < 100; ++i) {
      if (output_of(std::string(kNotifications) + "org.freedesktop.DBus.Mock.GetCalls 2>/dev/null").starts_with("(")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "no notification server";
  }
  std::string calls() { return output_of(std::string(kNotifications) + "org.freedesktop.DBus.Mock.GetCalls"); }
  // Runs notify_space_event to completion on an io_context of its own. get() rethrows anything the
  // coroutine threw.
  void announce(const std::string& preview) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(
        io, lib::notify_space_event(state_, "s1", "c-general", "p-eva", false, std::nullopt, preview),
        boost::asio::use_future);
    io.run();
    done.get();
  }

  static inline apptest::PrivateBus* bus_ = nullptr;
  pid_t mock_ = -1;
  apptest::TempDir dir_;
  std::shared_ptr<lib::AppState> state_;
};

TEST_F(NotifyDbusTest, MarkupServerGetsTheBodyEscapedWithTheMessageSound) {
  start_server();
  announce("<b>x</b> & y");
  const std::string got = calls();
  EXPECT_NE(got.find("'Notify'"), std::string::npos) << got;
  // With one space open, the title has no space part and the body arrives escaped.
  EXPECT_NE(got.find("<'Eva · #general'>, <'&lt;b&gt;x&lt;/b&gt; &amp; y'>"), std::string::npos) << got;
  EXPECT_NE(got.find("'sound-name': <'message-new-instant'>"), std::string::npos) << got;
  EXPECT_NE(got.find("'desktop-entry': <'com.zelmar.vokra'>"), std::string::npos) << got;
  EXPECT_EQ(got.find("suppress-sound"), std::string::npos) << got;
}

TEST_F(NotifyDbusTest, PlainServerGetsTheTextAsItIsAndSoundOffIsSuppressed) {
  // The capabilities here include "body" but not "body-markup", so the body must arrive unescaped.
  start_server({"-p", R"({"capabilities": "body"})"});
  state_->settings.with([](commands::AppSettings& s) { s.sound = false; });
  announce("<b>x</b> & y");
  const std::string got = calls();
  EXPECT_NE(got.find("<'<b>x</b> & y'>"), std::string::npos) << got;
  EXPECT_NE(got.find("'suppress-sound': <true>"), std::string::npos) << got;
  EXPECT_EQ(got.find("sound-name"), std::string::npos) << got;
}

}  // namespace
