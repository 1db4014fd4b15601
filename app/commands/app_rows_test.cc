// The application's small rows and the ones that switch, prepare and leave spaces, through
// dispatch; the QR drawing, the battery probe over sysfs-like trees, and quitting's order with
// recording steps.
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>

#include "app/commands/bodies.h"
#include "app/commands/testing_dispatch.h"
#include "app/commands/ending.h"
#include "app/commands/qr_svg.h"
#include "app/lib/testing_app.h"
#include "base/log.h"

namespace {

using Answer = shell::Reply::Answer;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

class AppRowsTest : public apptest::DispatchTest {};

// take_link empties the slot it reads, so the second call answers null. With no main window, ready
// also answers null and makes no window.
TEST_F(AppRowsTest, TakeLinkOnceAndReadyWithoutAWindow) {
  state_->start_link.exchange("vokra://join#abc");
  EXPECT_EQ(call("take_link").text, R"("vokra://join#abc")");
  EXPECT_EQ(call("take_link").text, "null");
  EXPECT_EQ(call("ready").text, "null");
  EXPECT_EQ(host_->creates(), 0);  // a closed main window is not made again
}

TEST_F(AppRowsTest, UiLogKeepsThreeHundredCharacters) {
  std::ostringstream seen;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(seen);
  // The sink is attached to the commands logger by name and removed right after the call, so only
  // this row's output is captured.
  auto log = base::log::get("vokra_app_lib::commands");
  log->sinks().push_back(sink);
  std::string msg;
  // Each "é" is 2 UTF-8 bytes, so 301 of them make 602 bytes. The row logs the first 300 scalars,
  // which are the first 600 bytes; the check finds that prefix followed by a line end, and not the
  // full text.
  for (int i = 0; i < 301; ++i) msg += "é";
  EXPECT_EQ(call("ui_log", R"({"msg":")" + msg + R"("})").text, "null");
  log->sinks().pop_back();
  const std::string text = seen.str();
  EXPECT_NE(text.find("ui: " + msg.substr(0, 600) + "\n"), std::string::npos) << text;
  EXPECT_EQ(text.find(msg), std::string::npos);
}

TEST_F(AppRowsTest, SwitchSavesOnlyAChangeAndEmptiesTheConversation) {
  ASSERT_TRUE(apptest::join_space(*state_, "s1", "Acme", {}));
  ASSERT_TRUE(apptest::join_space(*state_, "s2", "Beta", {}));
  const stdfs::path file = dir_.path() / commands::kSettingsFile;
  // A space that was never joined answers no_space.
  EXPECT_EQ(call("switch_space", R"({"space":"nope"})").text, "no_space");
  state_->active.exchange(lib::ActiveChannel({"s1", "c"}));
  EXPECT_EQ(call("switch_space", R"({"space":"s2"})").text, "null");
  EXPECT_EQ(state_->current_space.get(), "s2");
  EXPECT_EQ(state_->settings.get().last_space, "s2");
  ASSERT_TRUE(stdfs::exists(file));
  // The settings file is removed so the next check shows whether the second switch writes it
  // again.
  stdfs::remove(file);
  state_->active.exchange(lib::ActiveChannel({"s2", "c"}));
  // Switching to the space that is already current saves nothing. The open conversation is still
  // emptied, even though it was in s2.
  EXPECT_EQ(call("switch_space", R"({"space":"s2"})").text, "null");
  EXPECT_FALSE(stdfs::exists(file));
  EXPECT_FALSE(state_->active.get());
}

TEST_F(AppRowsTest, PrepareJoinKeepsOnePendingSpace) {
  // A second prepare_join keeps the first pending space instead of making another.
  EXPECT_EQ(call("prepare_join").text, "null");
  auto first = spaces::pending(*state_->spaces);
  ASSERT_TRUE(first);
  EXPECT_EQ(call("prepare_join").text, "null");
  EXPECT_EQ(spaces::pending(*state_->spaces), first);
}

TEST_F(AppRowsTest, LeaveForgetsTheSpaceAndPicksTheFirstLeft) {
  ASSERT_TRUE(apptest::join_space(*state_, "s1", "Acme", {}));
  ASSERT_TRUE(apptest::join_space(*state_, "s2", "Beta", {}));
  state_->current_space.exchange("s2");
  state_->woken.with([](std::set<std::string>& w) { w = {"s1", "s2"}; });
  state_->active.exchange(lib::ActiveChannel({"s1", "c"}));
  state_->settings.with([](commands::AppSettings& s) {
    s.last_channels = {{"s1", "a"}, {"s2", "b"}};
    s.ai_notice_spaces = {"s1", "s2"};
    s.channel_order = {{"s1", {"a"}}, {"s2", {"b"}}};
    s.dm_order = {{"s1", {"a"}}};
    s.note_notice_spaces = {"s1"};
    s.last_channel = "x";
  });
  // Not the active one: the active id stays, the open conversation too.
  EXPECT_EQ(call("leave_space", R"({"space":"s1"})").text, R"("s2")");
  EXPECT_TRUE(state_->active.get());
  const commands::AppSettings s = state_->settings.get();
  EXPECT_EQ(s.last_space, "s2");
  EXPECT_EQ(s.last_channels, (std::map<std::string, std::string>{{"s2", "b"}}));
  EXPECT_EQ(s.ai_notice_spaces, std::vector<std::string>{"s2"});
  EXPECT_FALSE(s.channel_order.contains("s1"));
  EXPECT_TRUE(s.dm_order.empty());
  EXPECT_EQ(s.note_notice_spaces, std::vector<std::string>{"s1"});
  EXPECT_EQ(s.last_channel, "x");
  EXPECT_EQ(state_->woken.get(), std::set<std::string>{"s2"});
  // The space is already gone, so a second leave answers no_space.
  EXPECT_EQ(call("leave_space", R"({"space":"s1"})").text, "no_space");
  // The last one: nothing is active any more.
  EXPECT_EQ(call("leave_space", R"({"space":"s2"})").text, R"("")");
  EXPECT_FALSE(state_->active.get());
  EXPECT_EQ(state_->settings.get().last_space, "");
}

// Each pair becomes a directory supplyN holding a type file and, unless the scope is "", a scope
// file.
struct SupplyCase {
  std::vector<std::pair<const char*, const char*>> supplies;  // type, scope ("" for none)
  bool want;
};

class BatteryTest : public ::testing::TestWithParam<SupplyCase> {};

TEST_P(BatteryTest, ASystemBatteryOnly) {
  apptest::TempDir root;
  int n = 0;
  for (auto [type, scope] : GetParam().supplies) {
    const stdfs::path dir = root.path() / ("supply" + std::to_string(n++));
    stdfs::create_directories(dir);
    std::ofstream(dir / "type") << type << "\n";
    // With no scope file, the probe reads "" for the scope. That is not "Device", so such a
    // battery counts.
    if (*scope) std::ofstream(dir / "scope") << scope << "\n";
  }
  EXPECT_EQ(commands::has_battery(commands::MapEnv(), root.path()), GetParam().want);
}

// A system battery or a battery with no scope counts; a device battery and mains do not. One
// system battery among other supplies is enough, and an empty tree has none.
INSTANTIATE_TEST_SUITE_P(Table, BatteryTest, ::testing::Values(
    SupplyCase{{{"Battery", "System"}}, true}, SupplyCase{{{"Battery", ""}}, true},
    SupplyCase{{{"Battery", "Device"}}, false}, SupplyCase{{{"Mains", ""}}, false},
    SupplyCase{{{"Mains", ""}, {"Battery", "Device"}, {"Battery", "System"}}, true}, SupplyCase{{}, false}));

TEST(FakeBattery, DecidesAloneWhenSet) {
  using Vars = std::map<std::string, std::string, std::less<>>;
  // With the variable set to "1", has_battery returns before reading any directory, so a path that
  // does not exist still gives true.
  EXPECT_TRUE(commands::has_battery(commands::MapEnv(Vars{{"VOKRA_FAKE_BATTERY", "1"}}), "/nonexistent"));
  // Any other value, even "" or "yes", gives false without looking at the tree.
  for (const char* v : {"0", "", "yes"}) {
    EXPECT_FALSE(commands::has_battery(commands::MapEnv(Vars{{"VOKRA_FAKE_BATTERY", v}}), commands::kPowerSupplies))
        << v;
  }
}

struct QrCase {
  std::size_t length;  // of a text of "a"s
  int width;
};

class QrSizes : public ::testing::TestWithParam<QrCase> {};

TEST_P(QrSizes, ModuleAndImageSizeByVersion) {
  auto svg = commands::qr_svg(std::string(GetParam().length, 'a'));
  ASSERT_TRUE(svg);
  const std::string w = std::to_string(GetParam().width);
  // Only the width and height vary, written the same in four places. The prologue, the white
  // background, and the start and end of the black path are fixed.
  EXPECT_TRUE(svg->starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" "
                               "version=\"1.1\" width=\"" + w + "\" height=\"" + w + "\" viewBox=\"0 0 " + w + " " + w +
                               "\" shape-rendering=\"crispEdges\"><rect width=\"" + w + "\" height=\"" + w +
                               "\" fill=\"#fff\"/><path fill=\"#000\" d=\"M"))
      << svg->substr(0, 300);
  EXPECT_TRUE(svg->ends_with("z\"/></svg>"));
}

// Bytes at level M: version 1 holds 14, 3 holds 42, 10 holds 213, 16 holds 450; 451 need version
// 17 and are drawn at level L (version 14), 600 too (version 17).
INSTANTIATE_TEST_SUITE_P(Table, QrSizes, ::testing::Values(
    QrCase{0, 435}, QrCase{14, 435}, QrCase{15, 429}, QrCase{42, 407}, QrCase{213, 390}, QrCase{450, 356},
    QrCase{451, 405}, QrCase{600, 372}));

TEST(QrSvg, TooLongForLevelMFailsEvenWhereLWouldHoldIt) {
  // 2950 bytes fail with the encoder's own message rather than an image.
  EXPECT_EQ(commands::qr_svg(std::string(2950, 'a')).error().message(), "Input data too large");
  // An embedded NUL is kept in the text, so the 3-byte input draws a different code from "a".
  auto with_nul = commands::qr_svg(std::string("a\0b", 3));
  ASSERT_TRUE(with_nul);
  EXPECT_NE(*with_nul, *commands::qr_svg("a"));
}

TEST(Quit, EndsShareViewersAndCallThenExits) {
  std::vector<std::string> steps;
  // Each viewer is a channel that can hold 8 records. An already closed one is included to check
  // that quit copes with it.
  auto viewer = [] { return std::make_shared<base::sync::Channel<std::string>>(8); };
  std::vector<commands::ViewerInput> viewers{viewer(), viewer()};
  auto closed = viewer();
  closed->close();
  viewers.push_back(closed);
  commands::Ending e;
  e.finish_share = [&](const shell::AppHandle&) -> boost::asio::awaitable<void> {
    steps.push_back("share");
    co_return;
  };
  e.take_viewers = [&] { return std::exchange(viewers, {}); };
  // The two open viewers are copied before take_viewers empties the vector, so they can still be
  // checked after quit.
  std::vector<commands::ViewerInput> kept{viewers[0], viewers[1]};
  e.leave_call = [&](const shell::AppHandle&) -> boost::asio::awaitable<void> {
    // Records whether both viewers were already closed when the call was left. The expected steps
    // require that, which fixes the order: viewers end before the call.
    steps.push_back(kept[0]->closed() && kept[1]->closed() ? "call after the viewers" : "call");
    co_return;
  };
  e.exit = [&](const shell::AppHandle&, int code) { steps.push_back("exit " + std::to_string(code)); };
  apptest::TempDir dir;
  auto state = apptest::new_state(dir.path());
  shell::AppHandle app(std::make_shared<apptest::RecordingHost>(state));
  boost::asio::io_context io;
  // io.run drives quit to its end on this thread; get rethrows anything that quit threw.
  auto done = boost::asio::co_spawn(io, commands::quit(e, app), boost::asio::use_future);
  io.run();
  done.get();
  EXPECT_EQ(steps, (std::vector<std::string>{"share", "call after the viewers", "exit 0"}));
  EXPECT_TRUE(viewers.empty());
  for (auto& v : kept) {
    auto record = v->try_receive();
    ASSERT_TRUE(record);
    // Each open viewer got exactly one record, the 19 bytes shown, and was then closed.
    EXPECT_EQ(*record, std::string("\x02\x00\x00\x00\x0e{\"ev\":\"close\"}", 19));
    EXPECT_TRUE(v->closed());
  }
}

}  // namespace
