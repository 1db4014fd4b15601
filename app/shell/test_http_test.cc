// The shell headless in its loopback test mode, in this process: events emitted from many
// threads at once all reach an /events stream in each thread's order, the delayed show skips a
// window closed before it fires, even when a new window took its label, and a raw result goes
// out as it is with its own content type.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "app/lib/window.h"
#include "app/shell/testing_http_client.h"
#include "app/shell/testing_shell_run.h"

namespace {

using namespace shell_testing;

// The checks against the running shell; the caller ends the loop whatever they find.
void check_running(shell::AppHandle app, const std::filesystem::path& info_file) {
  auto info = read_test_http_info(info_file);
  ASSERT_TRUE(info.has_value());

  // A window closed while its delayed show waits, and a new one of the same label: the show
  // finds neither, so the new window stays hidden.
  shell::WindowSpec spec;
  spec.label = "extra";
  auto extra = app.create_window(spec).first;
  ASSERT_TRUE(extra.has_value());
  lib::delayed_show(*extra);
  EXPECT_TRUE(extra->close());
  auto again = app.create_window(spec).first;
  ASSERT_TRUE(again.has_value());

  // A raw result: its bytes (a NUL among them) with its type; a JSON one stays JSON.
  {
    HttpClient raw(*info);
    auto r = raw.request("POST", "/ipc/raw_picture", "{}");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.head.find("Content-Type: image/png\r\n"), std::string::npos) << r.head;
    EXPECT_EQ(r.body, std::string("\x89PNG\0\r\n", 7));
    r = raw.request("POST", "/ipc/json_result", "{}");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.head.find("Content-Type: application/json\r\n"), std::string::npos) << r.head;
    EXPECT_EQ(r.body, "[1]");
  }

  HttpClient events(*info);
  events.open_events();
  constexpr int kThreads = 8, kEach = 10000;
  std::vector<std::jthread> emitters;  // joined also when the stream breaks off
  for (int t = 0; t < kThreads; ++t) {
    emitters.emplace_back([&app, t] {
      for (int i = 0; i < kEach; ++i) {
        app.emit("vokra", "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}");
      }
    });
  }
  std::vector<int> next(kThreads, 0);
  int out_of_order = 0, others = 0;
  for (int n = 0; n < kThreads * kEach;) {
    auto [name, payload] = events.next_event();
    int t = -1, i = -1;
    if (name != "vokra" || std::sscanf(payload.c_str(), "{\"t\":%d,\"i\":%d}", &t, &i) != 2 || t < 0 ||
        t >= kThreads) {
      ++others;  // the shell's own events may come between
      continue;
    }
    if (i != next[t]) ++out_of_order;
    next[t] = i + 1;
    ++n;
  }
  for (auto& e : emitters) e.join();
  EXPECT_EQ(out_of_order, 0);
  EXPECT_EQ(next, std::vector<int>(kThreads, kEach));
  EXPECT_EQ(others, 0);

  // By now the delayed show's 1.5 s are long past, or wait them out.
  std::this_thread::sleep_for(std::chrono::milliseconds(1800));
  EXPECT_FALSE(extra->exists());
  EXPECT_EQ(again->is_visible(), std::optional<bool>(false));
}

TEST(TestHttpHeadless, EventsInEachThreadsOrderAndDelayedShowOfAGoneWindow) {
  TempData data;
  const auto info_file = data.dir / "http.json";
  ::setenv("VOKRA_TEST_HEADLESS", "1", 1);
  ::setenv("VOKRA_TEST_HTTP", "127.0.0.1:0", 1);
  ::setenv("VOKRA_TEST_HTTP_INFO", info_file.c_str(), 1);
  const int code = run_with(start(), [&](shell::AppHandle app) {
    try {
      check_running(app, info_file);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();  // the stream broke off or stalled
    }
    app.exit(4);
  }, [](shell::CommandCall&& call) {
    if (call.name == "raw_picture") call.reply.ok_bytes("image/png", std::string("\x89PNG\0\r\n", 7));
    else if (call.name == "json_result") call.reply.ok("[1]");
    else return false;
    return true;
  });
  EXPECT_EQ(code, 4);
}

}  // namespace
