/*
 * Drives the share tasks on the application runtime and checks what reaches a helper's input pipe,
 * the "screen" events a recording app host collects, the log, and a host that counts its calls.
 * Each test builds its own slot, pipe and host. The refresh test alone changes the global timings
 * and resets them at its end.
 */
#include "app/screen/share_tasks.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/call/testing/timings.h"
#include "app/lib/runtime.h"
#include "app/lib/testing_app.h"
#include "app/screen/share_record.h"
#include "base/sync/queue.h"
#include "base/testing/log_lines.h"

namespace screen {
namespace {

using namespace std::chrono_literals;

// Spawns the task on the shared runtime. The test thread blocks on the future while the task runs
// on the runtime's threads.
template <class T>
std::future<T> on_runtime(boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(lib::runtime(), std::move(task), boost::asio::use_future);
}

// What a helper's input received: the read end of a pipe whose write end an InputHolder has.
struct InputPipe {
  // The holder owns the write end. This struct closes only the read end.
  InputPipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_fd = fds[0];
    holder = std::make_shared<call::InputHolder>(fds[1]);
  }
  ~InputPipe() { ::close(read_fd); }
  // What has arrived so far, without waiting past a short while.
  std::string drain() {
    std::string out;
    char buf[4096];
    pollfd p{read_fd, POLLIN, 0};
    while (::poll(&p, 1, 200) == 1 && (p.revents & POLLIN) != 0) {
      const ssize_t n = ::read(read_fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  int read_fd = -1;
  std::shared_ptr<call::InputHolder> holder;
};

// Its counters and flag are atomic because runtime threads change them while the test thread reads
// them.
class CountingHost : public ShareHost {
 public:
  std::vector<views::ViewerStats> viewers() override { return {}; }
  std::vector<views::RelayStatus> relay_status() override { return {}; }
  bool ended() override { return ended_; }
  void recheck_viewers() override { ++rechecks; }
  boost::asio::awaitable<void> end_share() override {
    ++ends;
    ended_ = true;
    co_return;
  }
  std::atomic<bool> ended_{false};
  std::atomic<int> ends{0}, rechecks{0};
};

struct App {
  // No app state, so marking a message ended finds nothing to do.
  std::shared_ptr<apptest::RecordingHost> host = std::make_shared<apptest::RecordingHost>(nullptr);
  shell::AppHandle handle{host};
  std::vector<std::string> screen_events() {
    std::vector<std::string> out;
    for (const auto& [name, data] : host->emitted()) {
      if (name == "screen") out.push_back(data);
    }
    return out;
  }
};

// The queue is closed after four events, so host_events returns once it has handled them. The
// refused viewer is logged. The key and bitrate lines reach the input in queue order. Only the
// join emits a view.
TEST(HostEvents, EachEventHasItsReaction) {
  logtest::LogLines log(kScreenLog);
  App app;
  InputPipe input;
  auto q = std::make_shared<base::sync::Queue<host::HostEvent>>();
  for (host::HostEvent e : {host::HostEvent{host::HostEvent::Denied{"d", "bad_token"}},
                            host::HostEvent{host::HostEvent::KeyFrameNeeded{}},
                            host::HostEvent{host::HostEvent::Bitrate{1800}},
                            host::HostEvent{host::HostEvent::Joined{1, "d", "Eva"}}}) {
    q->try_send(e);
  }
  q->close();
  on_runtime(host_events(app.handle, host::HostEvents(q), input.holder)).get();
  EXPECT_TRUE(log.has("info pantalla: espectador rechazado (bad_token)"));
  EXPECT_EQ(input.drain(), "{\"cmd\":\"key\"}\n{\"cmd\":\"bitrate\",\"kbps\":1800}\n");
  EXPECT_EQ(app.screen_events().size(), 1u);
}

// stdin is /dev/null, so cat sees end of input at once and the child exits without needing a kill.
std::shared_ptr<call::HelperProcess> short_child() {
  auto child = lib::spawn_child({"/bin/sh", "-c", "exec cat >/dev/null"},
                                lib::ChildStdio{.in = lib::ChildStream::null});
  EXPECT_TRUE(child);
  return std::make_shared<call::HelperProcess>(std::move(*child));
}

// Two concurrent ends give one host end, one stop line and one "screen" event. That event renders
// the empty slot. A third end on the empty slot emits nothing.
TEST(FinishShare, TwoEndsAtOnceEndTheShareOnce) {
  App app;
  InputPipe input;
  auto host = std::make_shared<CountingHost>();
  ShareSlot slot;
  slot.with([&](CurrentShare& cur) {
    cur = std::make_shared<ShareRecord>();
    cur->msg = "m";
    cur->host = host;
    cur->input = input.holder;
    cur->child = short_child();
  });
  auto a = on_runtime(finish_share(app.handle, slot));
  auto b = on_runtime(finish_share(app.handle, slot));
  a.get();
  b.get();
  EXPECT_EQ(host->ends, 1);
  EXPECT_EQ(input.drain(), "{\"cmd\":\"stop\"}\n");
  const auto events = app.screen_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], R"({"sharing":false,"starting":false,"space":"","channel":"","msg":"","started":0,)"
                       R"("source":"","viewers":[],"stats":null,"relays":[]})");
  // With nothing shared an end says nothing.
  on_runtime(finish_share(app.handle, slot)).get();
  EXPECT_EQ(app.screen_events().size(), 1u);
}

// The period is 300 ms and the host ends 100 ms into the first sleep. After that sleep comes one
// recheck and one event, then the loop sees ended() and returns. The event reads the global slot,
// which is empty here, so it says not sharing.
TEST(ShareRefresh, AShareEndingWhileItSleepsGetsOneMoreEvent) {
  call::Timings t;
  t.share_refresh = 300ms;
  call::testing::set_timings(t);
  App app;
  auto host = std::make_shared<CountingHost>();
  auto done = on_runtime(refresh(app.handle, host));
  std::this_thread::sleep_for(100ms);
  host->ended_ = true;
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(host->rechecks, 1);
  const auto events = app.screen_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find(R"("sharing":false)"), std::string::npos);
  call::testing::set_timings(call::Timings{});
}

}  // namespace
}  // namespace screen
