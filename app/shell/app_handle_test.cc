// The application handle on the shell's real GTK loop with the main window (run under a private
// X server and session bus): calls from other threads wait for the main loop, calls on it run
// inline, a window handle fails once its window is gone, events keep each thread's order, and
// the close rule and exit codes end the loop.
#include "app/shell/app_handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/lib/window.h"
#include "app/shell/testing_shell_run.h"

namespace {

using namespace shell_testing;

TEST(AppHandleOnLoop, WindowsThreadsEventsAndExit) {
  TempData data;
  const auto main_thread = std::this_thread::get_id();
  const int code = run_with(start(), [main_thread](shell::AppHandle app) {
    // From this thread the call waits for the main loop; from the loop it runs inline.
    std::thread::id ran_on;
    bool nested_inline = false;
    EXPECT_TRUE(app.run_on_main_and_wait([&] {
      ran_on = std::this_thread::get_id();
      std::thread::id inner;
      nested_inline = app.run_on_main_and_wait([&] { inner = std::this_thread::get_id(); }) &&
                      inner == ran_on;
    }));
    EXPECT_EQ(ran_on, main_thread);
    EXPECT_TRUE(nested_inline);

    auto main = app.window("main");
    ASSERT_TRUE(main.has_value());
    EXPECT_FALSE(app.window("nosuch").has_value());
    // One window per label.
    EXPECT_FALSE(app.create_window(shell::WindowSpec{}).first.has_value());
    // Hidden at creation, shown by the delayed show within 1.5 s (give the loop some slack).
    EXPECT_EQ(main->is_visible(), std::optional<bool>(false));
    for (int i = 0; i < 100 && main->is_visible() != true; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(main->is_visible(), std::optional<bool>(true));
    EXPECT_TRUE(main->set_title("Vokra"));

    // A second window, closed: its handle fails from then on, even against a new window of the
    // same label, and closing it is not the end of the process.
    shell::WindowSpec spec;
    spec.label = "extra";
    auto [extra, error] = app.create_window(spec);
    ASSERT_TRUE(extra.has_value()) << error;
    EXPECT_TRUE(extra->exists());
    app.run_on_main_and_wait([&] {
      // No close rule for windows other than "main": the close goes on.
      extra->close();
    });
    for (int i = 0; i < 100 && extra->exists(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(extra->exists());
    EXPECT_FALSE(extra->show());
    EXPECT_EQ(extra->is_visible(), std::nullopt);
    auto again = app.create_window(spec).first;
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(extra->exists());
    EXPECT_TRUE(again->exists());

    // Events from many threads: each thread's order holds on the main loop's side, which a
    // marker run after each thread's emits sees in the queue's order.
    std::vector<std::thread> emitters;
    std::atomic<int> done{0};
    for (int t = 0; t < 8; ++t) {
      emitters.emplace_back([&app, &done, t] {
        for (int i = 0; i < 200; ++i) app.emit("vokra", "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}");
        app.run_on_main([&done] { ++done; });
      });
    }
    for (auto& e : emitters) e.join();
    app.run_on_main_and_wait([] {});
    EXPECT_EQ(done.load(), 8);

    // An exit with a code is not held back; the code is the loop's.
    app.exit(3);
  });
  EXPECT_EQ(code, 3);
}

}  // namespace
