// Viewing a shared screen against a raw host of the test's own (literal control frames with its
// own length prefix, real QUIC on loopback) and the fake helper as the viewer window, in a
// space joined by the own device, whose identity the raw host presents as the sharer's.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/call/testing/timings.h"
#include "app/lib/testing_app.h"
#include "app/screen/open_views.h"
#include "app/screen/view.h"
#include "app/screen/view_pipes.h"
#include "app/screen/view_records.h"
#include "base/media_header.h"
#include "base/sync/blocking.h"
#include "core/client/client.h"
#include "core/client/messaging/send.h"
#include "core/client/publications/calls.h"
#include "screen/host/fanout.h"
#include "screen/host/host.h"
#include "screen/view/test_support.h"

namespace screen {
namespace {

namespace fs = std::filesystem;
using namespace view_test;

// Reads the helper log as one JSON value per line and skips any line that does not parse, so a
// line still being written when the test polls is dropped rather than failing the read; a log that
// does not exist yet gives an empty vector.
std::vector<json::Value> log_entries(const fs::path& path) {
  std::vector<json::Value> out;
  std::ifstream f(path);
  for (std::string line; std::getline(f, line);) {
    if (auto v = json::Value::from_str(line)) out.push_back(std::move(*v));
  }
  return out;
}

// The JSON commands the fake viewer read, in order.
std::vector<std::string> commands_read(const fs::path& log) {
  std::vector<std::string> out;
  // Only entries carrying a "json" member count, and each is compared in its to_string form, so
  // the literals the tests look for must match that serialisation exactly.
  for (const auto& e : log_entries(log)) {
    const json::Value* j = e.find("json");
    if (j) out.push_back(j->to_string());
  }
  return out;
}

// Counts only entries whose "kind" is 1; the first test expects exactly one after sending a single
// packet, so a frame written twice would show here.
std::size_t frames_read(const fs::path& log) {
  std::size_t n = 0;
  for (const auto& e : log_entries(log)) {
    const json::Value* kind = e.find("kind");
    if (kind && kind->as_number().u64() == 1) ++n;
  }
  return n;
}

// Whole-string equality, not a substring search: the expected command or frame must match the full
// text.
bool has(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

class ScreenView : public ::testing::Test {
 protected:
  // The root combines process id and test name, so concurrent runs and separate tests never share
  // a helper log or step files; remove_all first clears anything left by an earlier run with the
  // same name.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vokra-view-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("VOKRA_SCREEN_TEST", "1", 1);
    ::setenv("VOKRA_SCREEN_RELAYS", "off", 1);
    ::setenv("VOKRA_SCREEN_STUN", "", 1);
    ::setenv("VOKRA_SCREEN_BIN", VOKRA_FAKE_HELPER, 1);
    ::setenv("FAKE_HELPER_LOG", log_path().c_str(), 1);
    ::unsetenv("FAKE_HELPER_SCRIPT");
    call::Timings t;
    // A short retry interval keeps the reconnect and ended-share waits (8000 ms and 3000 ms below)
    // well within their limits.
    t.view_retry = std::chrono::milliseconds(300);
    call::testing::set_timings(t);
    state_ = apptest::new_state(root_ / "data");
    ASSERT_TRUE(state_);
    // Joins space s1 with the public channel c-general, the channel post_share posts into.
    space_ = apptest::join(*state_, "s1", "Acme", {{"c-general", "public"}});
    ASSERT_TRUE(space_.client);
    // The raw host presents this device's own identity, matching share.device below, so the
    // session accepts it as the sharer; TheErrorsInStepOrder swaps in another identity to get
    // wrong_peer.
    auto id = identity::identity_from_pkcs8(space_.client->pkcs8().span());
    ASSERT_TRUE(id);
    ana_ = *id;
    host_.emplace(RawHost::make(io_, ana_));
  }
  void TearDown() override {
    // The host is shut only while it still has an endpoint; wind_up then lets the io context
    // finish what is left before the state goes.
    if (host_ && host_->endpoint) run(io_, [this]() -> asio::awaitable<void> { co_await host_->shut(); });
    wind_up(io_);
    // Resets the shortened timings so later tests in the process get the defaults.
    call::testing::set_timings({});
    space_ = {};
    state_.reset();
    fs::remove_all(root_);
  }

  fs::path log_path() const { return root_ / "helper.log"; }
  // Creates an empty file named after the step; the helper's wait_file step blocks until it
  // exists, which lets a test release the script one stage at a time.
  void go(std::string_view step) { std::ofstream(root_ / step); }
  // The helper reads this variable when it starts, so the script must be set before view_of
  // launches it, as the stale-entry test does before each view.
  void script(const std::string& steps) { ::setenv("FAKE_HELPER_SCRIPT", steps.c_str(), 1); }
  std::string wait_file(std::string_view step) const { return R"({"wait_file":")" + (root_ / step).string() + R"("})"; }

  // Every share gets the id share-1 and started 1; only the addresses vary, and they decide the
  // outcome: the loopback host connects, the other addresses fail at different steps.
  std::string post_share(std::vector<std::string> addrs) {
    model::ScreenShare share;
    share.id = "share-1";
    share.device = space_.client->device_key();
    share.token = "dG9r";
    share.source = "screen:0";
    share.started = 1;
    share.addrs = std::move(addrs);
    auto id = client::post_screen_message(*space_.client, "c-general", "Sharing my screen", share);
    EXPECT_TRUE(id) << id.error().display();
    // On a failed post the expectation has already recorded the error; the empty id then makes the
    // later view fail instead of crashing.
    return id ? *id : "";
  }
  std::string host_addr() const { return relay_test::text_of(host_->mux->local_endpoint()); }

  // The command's answer as "<json>" or "error <text>".
  asio::awaitable<std::string> view_of(std::string msg, bool force = false, std::string space = "s1",
                                       std::string ui = R"({"connecting":"Conectando"})") {
    // The title given here reappears in the helper's argv; ui must be JSON text, and "null" is
    // passed through as the text null.
    auto viewing = screen::view_share(*state_, std::move(space), std::move(msg), "Pantalla de Ana",
                                      *json::Value::from_str(ui), force);
    auto r = co_await std::move(viewing);
    // Success is the answer's JSON text, failure is "error " followed by the error, so tests
    // compare one string either way.
    co_return r ? r->to_string() : "error " + r.error();
  }
  bool view_open(const std::string& msg) {
    // Looks the message up in the open-views table under its guard; the entry stays until the
    // session's end, not merely until the connection closes.
    return open_views().with([&](std::map<std::string, OpenView>& v) { return v.contains(msg); });
  }
  // Pings are left out because the session sends them on its own clock, so checks such as back()
  // being a bye are not upset by a late ping.
  std::vector<std::string> host_frames() const {
    std::vector<std::string> out;
    for (const auto& [at, text] : host_->got) {
      if (text.find(R"("op":"ping")") == std::string::npos) out.push_back(text);
    }
    return out;
  }

  asio::io_context io_;
  fs::path root_;
  std::shared_ptr<lib::AppState> state_;
  apptest::Space space_;
  identity::Identity ana_;
  // Optional so TheErrorsInStepOrder can replace the host with one that has a different identity.
  std::optional<RawHost> host_;
};

TEST_F(ScreenView, AWindowIsFedAndAnsweredAndClosesWithABye) {
  // The script waits for "report", then prints junk, a 100000-character line, a report and a key
  // request, waits for "status", prints a line without "ev", and exits only once "exit" exists.
  script("[" + wait_file("report") + R"(,{"line":"junk"},{"line":")" + std::string(100000, 'x') +
         R"("},{"emit":{"ev":"report","seq":5,"lat_ms":12,"queue":2,"fps":29.5}},{"emit":{"ev":"key"}},)" +
         wait_file("status") + R"(,{"line":"{\"status\":1}"},)" + wait_file("exit") + R"(,{"exit":0}])");
  const std::string msg = post_share({host_addr()});
  LogLines lines{std::string(kScreenLog)};
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    // The host's greeting runs alongside the view so the welcome arrives while the session is
    // connecting.
    asio::co_spawn(io_, host_->greet(std::string(kWelcome)), asio::detached);
    EXPECT_EQ(co_await view_of(msg), R"({"ok":true,"reach":"loopback","route":"direct"})");
    EXPECT_TRUE(lines.has("info pantalla: viendo por direct (diagnóstico Loopback)"));
    asio::co_spawn(io_, host_->listen(false), asio::detached);
    EXPECT_TRUE(view_open(msg));

    // Asked again: the open window comes forward, nothing connects anew.
    EXPECT_EQ(co_await view_of(msg), R"({"already":true,"ok":true})");
    EXPECT_TRUE(co_await eventually([&] { return has(commands_read(log_path()), R"({"ev":"focus"})"); }));
    // The first log entry records how the helper was started.
    const auto entries = log_entries(log_path());
    EXPECT_FALSE(entries.empty());
    if (!entries.empty()) { EXPECT_EQ(entries[0].find("argv")->to_string(),
              R"(["view","--title","Pantalla de Ana","--ui","{\"connecting\":\"Conectando\"}"])"); }

    // Pauses and frames reach the window; the clock waits for the first pong.
    co_await host_->write(R"({"op":"paused","on":true})");
    co_await host_->write(R"({"op":"paused","on":false})");
    // A media header followed by 100 bytes of 7 makes one frame the helper counts as kind 1.
    auto header = base::write_media_header({1, 2, true, 64, 48});
    std::vector<std::uint8_t> frame(header.begin(), header.end());
    frame.resize(frame.size() + 100, 7);
    co_await host_->packet(frame);
    EXPECT_TRUE(co_await eventually([&] { return frames_read(log_path()) == 1; }));
    // Both pause commands must arrive, and the on:true command must come before the on:false one.
    EXPECT_TRUE(co_await eventually([&] {
      const auto got = commands_read(log_path());
      const auto on = std::find(got.begin(), got.end(), R"({"ev":"paused","on":true})");
      return on != got.end() && std::find(on, got.end(), R"({"ev":"paused","on":false})") != got.end();
    }));
    // After 1.5 s with pings sent but no pong answered, no clock command may have reached the
    // helper.
    co_await relay::sleep_for(1500ms);
    for (const auto& c : commands_read(log_path())) EXPECT_EQ(c.find("clock"), std::string::npos) << c;
    std::string t;
    // Keeps the last ping's text after "t": and then cuts it at the first non-digit; for
    // {"op":"ping","t":123456} that gives "123456}" and then "123456".
    for (const auto& [at, text] : host_->got) {
      if (text.find(R"("op":"ping")") != std::string::npos) t = text.substr(text.find(R"("t":)") + 4);
    }
    t = t.substr(0, t.find_first_not_of("0123456789"));
    EXPECT_FALSE(t.empty());
    // Echoing t as both t and s gives the session a round trip to compute the offset it then sends
    // as a clock command.
    co_await host_->write(R"({"op":"pong","t":)" + t + R"(,"s":)" + t + "}");
    EXPECT_TRUE(co_await eventually([&] {
      for (const auto& c : commands_read(log_path())) {
        if (c.starts_with(R"({"ev":"clock","offset_us":)")) return true;
      }
      return false;
    }, 3000ms));

    // The window's report and key request reach the sharer; junk and an overlong line do not.
    go("report");
    EXPECT_TRUE(co_await eventually([&] { return has(host_frames(), R"({"op":"key"})"); }));
    // The report reaches the sharer re-encoded, with lat_ms as 12.0 even though the helper emitted
    // 12.
    EXPECT_TRUE(has(host_frames(), R"({"op":"report","seq":5,"lat_ms":12.0,"queue":2,"fps":29.5})"));
    EXPECT_TRUE(lines.has(R"(info pantalla: informe del espectador {"ev":"report","fps":29.5,"lat_ms":12,"queue":2,"seq":5} rtt=)"));

    // A line without "ev" closes like the window: bye, then the connection goes.
    go("status");
    // The line without "ev" makes the session send bye and end the control stream, as a closed
    // window does.
    EXPECT_TRUE(co_await eventually([&] { return host_->control_ended; }));
    EXPECT_EQ(host_frames().back(), R"({"op":"bye"})");
    EXPECT_TRUE(co_await eventually([&] { return host_->conn->close_info().has_value(); }));
    if (auto info = host_->conn->close_info()) { EXPECT_EQ(info->reason, "bye"); }
    // The session waits for the helper's end before it leaves the table.
    EXPECT_TRUE(view_open(msg));
    go("exit");
    EXPECT_TRUE(co_await eventually([&] { return !view_open(msg); }));
  }));
}

TEST_F(ScreenView, ALostConnectionComesBackAndAnEndedShareEndsTheRetries) {
  script("[" + wait_file("close") + R"(,{"line":"{\"ev\":\"closed\"}"},)" + wait_file("exit") + R"(,{"exit":0}])");
  const std::string msg = post_share({host_addr()});
  LogLines lines{std::string(kScreenLog)};
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    asio::co_spawn(io_, host_->greet(std::string(kWelcome)), asio::detached);
    EXPECT_EQ(co_await view_of(msg), R"({"ok":true,"reach":"loopback","route":"direct"})");
    // Closing with reason gone and dropping the control stream simulates a lost link while the
    // share is still live.
    host_->conn->close(1, "gone");
    host_->control.reset();
    EXPECT_TRUE(co_await eventually([&] { return has(commands_read(log_path()), R"({"ev":"lost"})"); }));
    EXPECT_TRUE(lines.has("info pantalla: conexión perdida ("));
    // A fresh greeting answers the session's retry; the window is told live within 8 s.
    asio::co_spawn(io_, host_->greet(std::string(kWelcome)), asio::detached);
    EXPECT_TRUE(co_await eventually([&] { return has(commands_read(log_path()), R"({"ev":"live"})"); }, 8000ms));
    EXPECT_TRUE(view_open(msg));

    // The share ends while the connection is down: the first retry tells the window.
    auto ended = co_await base::sync::run_blocking(
        [&] { return client::update_screen_message(*space_.client, msg, "Screen sharing ended"); });
    EXPECT_TRUE(ended);
    // Gives the edit time to land before the link drops, so the first retry already sees the share
    // as ended.
    co_await relay::sleep_for(200ms);
    host_->conn->close(1, "gone");
    host_->control.reset();
    EXPECT_TRUE(co_await eventually([&] { return has(commands_read(log_path()), R"({"ev":"ended"})"); }, 3000ms));
    // The window stays until the user closes it; then the entry goes and the helper is killed.
    EXPECT_TRUE(view_open(msg));
    go("close");
    EXPECT_TRUE(co_await eventually([&] { return !view_open(msg); }));
    // Lets the helper exit, so nothing is left waiting on the exit step.
    go("exit");
  }));
}

// A window that reads nothing costs frames, never the session: each frame that finds the input
// full becomes a key-frame request to the sharer, and the command still answers.
TEST_F(ScreenView, AStuckWindowTurnsFramesIntoKeyRequests) {
  // no_read makes the helper stop reading its input, so the session's bounded frame channel fills.
  script(R"([{"no_read":true},)" + wait_file("close") + R"(,{"line":"{\"ev\":\"closed\"}"},{"exit":0}])");
  const std::string msg = post_share({host_addr()});
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    asio::co_spawn(io_, host_->greet(std::string(kWelcome)), asio::detached);
    EXPECT_EQ(co_await view_of(msg), R"({"ok":true,"reach":"loopback","route":"direct"})");
    asio::co_spawn(io_, host_->listen(true), asio::detached);
    auto header = base::write_media_header({1, 2, false, 64, 48});
    std::vector<std::uint8_t> frame(header.begin(), header.end());
    // Each frame is 32768 bytes and 160 of them are sent, about 5 MiB, enough to fill the helper's
    // input.
    frame.resize(32768, 7);
    for (int i = 0; i < 160; ++i) co_await host_->packet(frame);
    EXPECT_TRUE(co_await eventually([&] { return has(host_frames(), R"({"op":"key"})"); }));
    // The session still answers a repeat request even though frames were lost.
    EXPECT_EQ(co_await view_of(msg), R"({"already":true,"ok":true})");
    go("close");
    EXPECT_TRUE(co_await eventually([&] { return !view_open(msg); }));
  }));
}

// A stale entry (its writer stopped) gives way to a new window, and the old session's end
// leaves the new window's entry in place.
TEST_F(ScreenView, AStaleEntryGivesWayAndItsEndKeepsTheNewWindow) {
  // Each view gets its own close step, closeA or closeB, so the two windows can be closed
  // separately.
  auto closing = [&](std::string_view which) {
    return "[" + wait_file(std::string("close") + std::string(which)) + R"(,{"line":"{\"ev\":\"closed\"}"},{"exit":0}])";
  };
  const std::string msg = post_share({host_addr()});
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    asio::co_spawn(io_, host_->greet(std::string(kWelcome)), asio::detached);
    script(closing("A"));
    EXPECT_EQ(co_await view_of(msg), R"({"ok":true,"reach":"loopback","route":"direct"})");
    auto first = open_views().with([&](std::map<std::string, OpenView>& v) { return v.at(msg).done; });
    // Setting the first session's done flag makes its entry look stale, so the next view opens a
    // new window instead of focusing the old one.
    first->store(true);
    // The second view connects anew, so the host needs another greeting.
    asio::co_spawn(io_, host_->greet(std::string(kWelcome)), asio::detached);
    script(closing("B"));
    EXPECT_EQ(co_await view_of(msg), R"({"ok":true,"reach":"loopback","route":"direct"})");
    auto second = open_views().with([&](std::map<std::string, OpenView>& v) { return v.at(msg).done; });
    // Different flag pointers show the table now holds the second session's entry.
    EXPECT_NE(first, second);
    go("closeA");
    // One second gives the first session time to finish its end, which must not remove the entry
    // the second one now owns.
    co_await relay::sleep_for(1000ms);
    EXPECT_TRUE(open_views().with([&](std::map<std::string, OpenView>& v) {
      return v.contains(msg) && v.at(msg).done == second;
    }));
    EXPECT_EQ(co_await view_of(msg), R"({"already":true,"ok":true})");
    go("closeB");
    EXPECT_TRUE(co_await eventually([&] { return !view_open(msg); }));
  }));
}

// The sharer stops: the window hears it and stays; once closed, its entry goes and the helper,
// which would not end on its own, is killed 300 ms later.
TEST_F(ScreenView, TheSharersEndWaitsForTheWindowThenKillsIt) {
  // The helper ignores the end of its input and has no exit step, so it only ends when the session
  // kills it.
  script(R"([{"ignore_eof":true},)" + wait_file("close") + R"(,{"line":"{\"ev\":\"closed\"}"}])");
  const std::string msg = post_share({host_addr()});
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    asio::co_spawn(io_, host_->greet(std::string(kWelcome)), asio::detached);
    EXPECT_EQ(co_await view_of(msg), R"({"ok":true,"reach":"loopback","route":"direct"})");
    co_await host_->write(R"({"op":"ended"})");
    EXPECT_TRUE(co_await eventually([&] { return has(commands_read(log_path()), R"({"ev":"ended"})"); }));
    // Half a second after the ended notice the window is still open and the entry remains.
    co_await relay::sleep_for(500ms);
    EXPECT_TRUE(view_open(msg));
    const auto entries = log_entries(log_path());
    // The pid comes from the first log entry, or 0 when there is none, which the check below
    // reports.
    const int pid = entries.empty() ? 0 : static_cast<int>(entries[0].find("pid")->as_number().u64());
    EXPECT_GT(pid, 0);
    go("close");
    EXPECT_TRUE(co_await eventually([&] { return !view_open(msg); }));
    const auto closed_at = std::chrono::steady_clock::now();
    // kill with signal 0 only probes, and starts failing once the process no longer exists.
    EXPECT_TRUE(co_await eventually([&] { return pid > 0 && ::kill(pid, 0) != 0; }));
    // At least 250 ms must pass between the entry leaving and the kill, allowing margin on the 300
    // ms delay.
    EXPECT_GE(std::chrono::steady_clock::now() - closed_at, 250ms);
  }));
}

// With the real screen host as the sharer: the window's report shows in the host's list of
// viewers, frames reach the window, and closing the window makes the viewer leave with a bye.
TEST_F(ScreenView, TheRealHostListsTheViewerAndSeesItLeave) {
  script("[" + wait_file("report") + R"(,{"emit":{"ev":"report","seq":1,"lat_ms":12.5,"queue":0,"fps":30}},)" +
         wait_file("close") + R"(,{"line":"{\"ev\":\"closed\"}"},{"exit":0}])");
  // The share token is 32 bytes of 9, sent base64-encoded in the message so the real host can
  // match it.
  const base::Bytes token(32, 9);
  auto config = host::default_config("share-1", token, "Ana");
  // Binds loopback on port 0; the chosen port is read back for the share address.
  config.bind = {asio::ip::make_address("127.0.0.1"), 0};
  // The permission check accepts every viewer under the name Ana.
  host::PermissionCheck allow = [](const std::string&) -> base::Result<std::string> { return "Ana"; };
  auto started = host::start(io_.get_executor(), ana_, config, allow);
  ASSERT_TRUE(started) << started.error().display();
  auto sharer = started->host;
  model::ScreenShare share;
  share.id = "share-1";
  share.device = space_.client->device_key();
  share.token = base::base64_encode(token, base::Base64::standard);
  share.source = "screen:0";
  share.started = 1;
  share.addrs = {"127.0.0.1:" + std::to_string(host::port(*sharer))};
  auto msg = client::post_screen_message(*space_.client, "c-general", "Sharing my screen", share);
  ASSERT_TRUE(msg) << msg.error().display();
  // Captures the real host's log lines, where a viewer's departure shows up.
  LogLines host_lines{"vokra_share::host"};
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await view_of(*msg), R"({"ok":true,"reach":"loopback","route":"direct"})");
    EXPECT_TRUE(co_await eventually([&] { return host::viewers(*sharer).size() == 1; }));
    host::broadcast_frame(*sharer, {1, 0, true, 64, 48}, base::Bytes(100, 3));
    EXPECT_TRUE(co_await eventually([&] { return frames_read(log_path()) >= 1; }));
    go("report");
    EXPECT_TRUE(co_await eventually([&] {
      const auto v = host::viewers(*sharer);
      // 12.5 is exact in binary, so the direct float comparison is reliable.
      return v.size() == 1 && v[0].lat_ms == 12.5;
    }));
    go("close");
    // Closing the window must remove the viewer from the host's list within a second, through the
    // bye.
    EXPECT_TRUE(co_await eventually([&] { return host::viewers(*sharer).empty(); }, 1000ms));
    EXPECT_TRUE(co_await eventually([&] { return host_lines.has("se fue"); }, 1000ms));
    EXPECT_TRUE(co_await eventually([&] { return !view_open(*msg); }));
    // Both references to the host are released, then 300 ms lets its tasks run to their end before
    // the test body returns.
    sharer.reset();
    started->host.reset();
    co_await relay::sleep_for(300ms);
  }));
}

// The window's arguments as the helper receives them: a null ui is the text null, and the dark
// theme of the settings comes last.
TEST_F(ScreenView, TheHelperGetsTheUiAsJsonAndTheDarkThemeLast) {
  script("[" + wait_file("close") + R"(,{"line":"{\"ev\":\"closed\"}"},{"exit":0}])");
  // With the dark theme in the settings, the helper's arguments gain --dark as the last one.
  state_->settings.with([](commands::AppSettings& s) { s.theme = "dark"; });
  const std::string msg = post_share({host_addr()});
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    asio::co_spawn(io_, host_->greet(std::string(kWelcome)), asio::detached);
    EXPECT_EQ(co_await view_of(msg, false, "s1", "null"), R"({"ok":true,"reach":"loopback","route":"direct"})");
    EXPECT_TRUE(co_await eventually([&] { return !log_entries(log_path()).empty(); }));
    const auto entries = log_entries(log_path());
    if (!entries.empty()) {
      EXPECT_EQ(entries[0].find("argv")->to_string(), R"(["view","--title","Pantalla de Ana","--ui","null","--dark"])");
    }
    go("close");
    EXPECT_TRUE(co_await eventually([&] { return !view_open(msg); }));
  }));
}

TEST_F(ScreenView, TheErrorsInStepOrder) {
  const std::string live = post_share({host_addr()});
  // A private address that is not loopback fails the reachability step as needs_relay before any
  // connection is tried.
  const std::string far = post_share({"192.168.77.5:9"});
  // Loopback port 9 with nothing listening gives unreachable once the connection attempt fails.
  const std::string silent = post_share({"127.0.0.1:9"});
  auto plain = client::send_message(*space_.client, client::SendRequest{.channel = "c-general", .text = "hola"});
  ASSERT_TRUE(plain) << plain.error().display();
  const std::string gone = post_share({host_addr()});
  // Marking this share ended beforehand makes view_share answer ended without connecting.
  ASSERT_TRUE(client::update_screen_message(*space_.client, gone, "Screen sharing ended"));
  LogLines lines{std::string(kScreenLog)};
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    // Each check below fails at a later step than the one before it: space, helper, message, share
    // kind, share state, reach, connection, permission, peer identity.
    EXPECT_EQ(co_await view_of(live, false, "nope"), "error no_space");
    ::setenv("VOKRA_SCREEN_BIN", "/nonexistent", 1);
    EXPECT_EQ(co_await view_of(live), "error no_helper");
    ::setenv("VOKRA_SCREEN_BIN", VOKRA_FAKE_HELPER, 1);
    EXPECT_EQ(co_await view_of("m-random"), "error no_msg");
    EXPECT_EQ(co_await view_of(*plain), "error no_screen");
    EXPECT_EQ(co_await view_of(gone), "error ended");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(co_await view_of(far), "error needs_relay");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // no connection tried
    // Even with force, an address that needs a relay still fails, since the test turned relays
    // off.
    EXPECT_EQ(co_await view_of(far, true), "error needs_relay");
    EXPECT_EQ(co_await view_of(silent), "error unreachable");
    EXPECT_TRUE(lines.has("info pantalla: no se llega ("));
    asio::co_spawn(io_, host_->greet(R"({"op":"denied","reason":"not_member"})"), asio::detached);
    EXPECT_EQ(co_await view_of(live), "error denied:not_member");
    co_await host_->shut();
    // A host with a fresh identity no longer matches the sharing device, so the session refuses it
    // as wrong_peer.
    host_.emplace(RawHost::make(io_, new_identity()));
    const std::string other = post_share({host_addr()});
    asio::co_spawn(io_, host_->greet(std::string(kWelcome)), asio::detached);
    EXPECT_EQ(co_await view_of(other), "error wrong_peer");
    // None of the failed views left an entry in the open-views table.
    EXPECT_TRUE(open_views().with([](auto& v) { return v.empty(); }));
  }));
}

}  // namespace
}  // namespace screen
