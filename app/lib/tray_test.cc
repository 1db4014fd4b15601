// The tray icon on a session bus of the test's own, registered with python3-dbusmock's
// StatusNotifierWatcher: its registration, the tooltip with the unread count as the bus reads
// it, the busy settings lock, the primary click and the menu's "quit".
#include "app/lib/tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "app/lib/testing_app.h"
#include "app/lib/testing_bus.h"
#include "base/log.h"
#include "core/client/messaging/channels.h"

namespace {

using apptest::eventually;

using apptest::output_of;

const std::string kWatcherCall =
    "gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher --method ";

std::string item_name() { return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1"; }

std::string item_call(const std::string& path, const std::string& method_and_args) {
  return output_of("gdbus call --session --dest " + item_name() + " --object-path " + path + " --method " +
                   method_and_args + " 2>&1");
}

std::string bus_tooltip() {
  return item_call("/StatusNotifierItem", "org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem ToolTip");
}

std::string tooltip_reply(const std::string& text) { return "(<('', @a(iiay) [], '" + text + "', '')>,)\n"; }

TEST(TrayOnTheBus, RegistersShowsTheCountAndAnswersClicksAndQuit) {
  apptest::PrivateBus bus;
  ASSERT_TRUE(bus.start());
  pid_t watcher = apptest::spawn({"/usr/bin/python3", "-m", "dbusmock", "--session", "org.kde.StatusNotifierWatcher",
                                  "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher"});
  ASSERT_TRUE(eventually([] { return output_of(kWatcherCall + "org.freedesktop.DBus.Mock.GetCalls 2>/dev/null").starts_with("("); }));
  output_of(kWatcherCall + "org.freedesktop.DBus.Mock.AddMethod org.kde.StatusNotifierWatcher "
                           "RegisterStatusNotifierItem s '' ''");
  output_of(kWatcherCall + "org.freedesktop.DBus.Mock.AddProperty org.kde.StatusNotifierWatcher "
                           "IsStatusNotifierHostRegistered '<true>'");

  apptest::TempDir dir;
  auto state = apptest::new_state(dir.path());
  ASSERT_TRUE(state);
  auto acme = apptest::join(*state, "s1", "Acme", {{"c-general", "public"}, {"c-muted", "public"}});
  ASSERT_TRUE(acme.client);
  ASSERT_TRUE(apptest::eva_writes(acme, "c-general", "hola"));
  ASSERT_TRUE(client::set_muted(*acme.client, "c-muted", true));
  ASSERT_TRUE(apptest::eva_writes(acme, "c-muted", "no cuenta"));
  auto host = std::make_shared<apptest::RecordingHost>(state);
  auto app = std::make_shared<shell::AppHandle>(host);
  state->app.with([&](std::shared_ptr<shell::AppHandle>& h) { h = app; });

  bool made = false;
  apptest::on_loop([&] { made = tray_guard::create_tray(*app); });
  ASSERT_TRUE(made);
  EXPECT_TRUE(lib::tray_exists());
  const std::string calls = output_of(kWatcherCall + "org.freedesktop.DBus.Mock.GetCalls");
  EXPECT_NE(calls.find("'RegisterStatusNotifierItem', [<'" + item_name() + "'>]"), std::string::npos) << calls;
  EXPECT_EQ(bus_tooltip(), tooltip_reply("Vokra"));
  EXPECT_NE(item_call("/StatusNotifierItem", "org.freedesktop.DBus.Properties.GetAll org.kde.StatusNotifierItem")
                .find("'Category': <'Communications'>"),
            std::string::npos);

  lib::update_tray_unread_now(*state);
  EXPECT_EQ(bus_tooltip(), tooltip_reply("Vokra — 1 unread"));

  // Another holder of the settings past the wait: the text stays as it was, and the log says so.
  std::ostringstream logged;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(logged);
  base::log::get("vokra_app_lib::tray")->sinks().push_back(sink);
  ASSERT_TRUE(client::mark_read(*acme.client, "c-general"));
  // The holder keeps the settings until the update has given up on them, however late either
  // thread runs.
  std::atomic<bool> held = false, updated = false;
  std::thread holder([&] {
    state->settings.with([&](commands::AppSettings&) {
      held = true;
      for (int i = 0; i < 10000 && !updated; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  lib::update_tray_unread_now(*state);
  updated = true;
  holder.join();
  EXPECT_EQ(bus_tooltip(), tooltip_reply("Vokra — 1 unread"));
  EXPECT_NE(logged.str().find("bandeja: ajustes ocupados; no se cambia el texto"), std::string::npos) << logged.str();
  base::log::get("vokra_app_lib::tray")->sinks().pop_back();
  lib::update_tray_unread(state);
  EXPECT_TRUE(eventually([] { return bus_tooltip() == tooltip_reply("Vokra"); })) << bus_tooltip();

  // The primary click asks for the main window; the context menu and the other button do not.
  item_call("/StatusNotifierItem", "org.kde.StatusNotifierItem.ContextMenu 0 0");
  item_call("/StatusNotifierItem", "org.kde.StatusNotifierItem.SecondaryActivate 0 0");
  item_call("/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate 0 0");
  EXPECT_TRUE(eventually([&] { return host->creates() == 1; }));

  // The menu as the host reads it, then a click on "Quit".
  std::string layout;
  ASSERT_TRUE(eventually([&] {
    layout = item_call("/MenuBar", "com.canonical.dbusmenu.GetLayout 0 'int32 -1' '@as []'");
    return layout.find("'Quit'") != std::string::npos;
  })) << layout;
  EXPECT_NE(layout.find("'label': <'Open Vokra'>"), std::string::npos) << layout;
  std::smatch quit;
  ASSERT_TRUE(std::regex_search(layout, quit, std::regex(R"(\((\d+), \{[^}]*'label': <'Quit'>)"))) << layout;
  EXPECT_FALSE(host->exit_code().has_value());
  item_call("/MenuBar", "com.canonical.dbusmenu.Event " + quit[1].str() + " clicked '<0>' 0");
  EXPECT_TRUE(eventually([&] { return host->exit_code() == std::optional<int>(0); }));
  apptest::stop(watcher);
  state->app.with([](std::shared_ptr<shell::AppHandle>& h) { h.reset(); });
}

TEST(TrayTooltip, CountWithoutCapOrSeparator) {
  EXPECT_EQ(lib::unread_tooltip(0, "en"), "Vokra");
  EXPECT_EQ(lib::unread_tooltip(12, "en"), "Vokra — 12 unread");
  EXPECT_EQ(lib::unread_tooltip(1000, "de"), "Vokra — Ungelesen: 1000");
  EXPECT_EQ(lib::unread_tooltip(1000, "ja"), "Vokra — 未読1000件");
  EXPECT_EQ(lib::unread_tooltip(1000, "xx"), "Vokra — 1000 unread");
}

}  // namespace
