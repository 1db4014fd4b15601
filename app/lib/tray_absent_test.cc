// A session without a StatusNotifierWatcher: no icon, the application runs on, and the tray
// text has nothing to change.
#include "app/lib/tray.h"

#include <gtest/gtest.h>

#include "app/lib/testing_app.h"
#include "app/lib/testing_bus.h"

namespace {

TEST(TrayAbsent, NoWatcherMeansNoIcon) {
  apptest::PrivateBus bus;
  ASSERT_TRUE(bus.start());
  apptest::TempDir dir;
  auto state = apptest::new_state(dir.path());
  ASSERT_TRUE(state);
  auto host = std::make_shared<apptest::RecordingHost>(state);
  auto app = std::make_shared<shell::AppHandle>(host);
  state->app.with([&](std::shared_ptr<shell::AppHandle>& h) { h = app; });
  bool made = true;
  apptest::on_loop([&] { made = tray_guard::create_tray(*app); });
  EXPECT_FALSE(made);
  EXPECT_FALSE(lib::tray_exists());
  lib::update_tray_unread_now(*state);
  lib::set_tray_tooltip(*app, "Vokra");
  EXPECT_EQ(lib::tray_tooltip(), "");
  state->app.with([](std::shared_ptr<shell::AppHandle>& h) { h.reset(); });
}

}  // namespace
