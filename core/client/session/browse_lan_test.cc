// The LAN browsing task with recording hooks, in a network namespace of its own
// (scripts/netns-test), against the test announcer.
#include "core/client/session/browse_lan.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/log.h"

// posix_spawn is given the parent's environment, so the announcer sees the same variables,
// VOKRA_BIN included.
extern char** environ;

namespace client {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Reads the kernel name of every thread of this process from /proc; a comm holds at most 15
// characters, which the literal fills.
int browse_threads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == "zelmar-mdns-bro") ++n;
  }
  return n;
}

// The test announcer as a child process, stopped with SIGTERM.
class Announcer {
 public:
  explicit Announcer(const std::string& id) {
    const char* bin = std::getenv("VOKRA_BIN");
    const std::string path = std::string(bin ? bin : "build/bin") + "/test-mdns";
    const std::string txt = "id=" + id;
    const char* argv[] = {path.c_str(), "announce", "--instance", "a1", "--port", "47810",
                          "--addr", "127.0.0.1", "--txt", txt.c_str(), "--txt", "role=anchor",
                          nullptr};
    // When the spawn fails, pid_ stays -1, so started() is false and stop() does nothing.
    if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
    }
  }
  Announcer(const Announcer&) = delete;
  Announcer& operator=(const Announcer&) = delete;
  ~Announcer() { stop(); }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Reaping the child means the announcer has really stopped before stop() returns; resetting
      // pid_ makes the destructor's second call a no-op.
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// What one task saw, and when it ended.
struct Recorder {
  // The hooks run on the io thread while the test thread reads, so events are guarded by mu.
  std::mutex mu;
  std::vector<lan::LanEvent> events;
  std::atomic<bool> left{false};
  std::atomic<bool> ended{false};
  // Written before ended is set, so a reader that sees ended true also sees this time.
  Clock::time_point ended_at;

  LanHooks hooks() {
    return LanHooks{[this](lan::LanEvent ev) {
                      std::lock_guard<std::mutex> lock(mu);
                      events.push_back(std::move(ev));
                    },
                    [this] { return left.load(); }};
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mu);
    return events.size();
  }
};

void start(asio::io_context& io, Recorder& r, std::string_view type = lan::kServiceType) {
  // The completion runs however browse_lan ends, whether it returns or throws; the exception
  // itself is ignored.
  asio::co_spawn(io, browse_lan(r.hooks(), type), [&r](std::exception_ptr) {
    r.ended_at = Clock::now();
    r.ended = true;
  });
}

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(BrowseLan, TwoSpacesBothSeeTheAnchorAndLeavingEndsEach) {
  Announcer announcer("ABCD0123EFGH4567");
  ASSERT_TRUE(announcer.started());
  asio::io_context io;
  // Keeps io.run() going after both tasks end, so the runner thread is still there to join.
  auto work = asio::make_work_guard(io);
  Recorder one, two;
  start(io, one);
  start(io, two);
  std::thread runner([&] { io.run(); });

  EXPECT_TRUE(wait_until([&] { return one.count() > 0 && two.count() > 0; },
                         std::chrono::seconds(5)));
  for (Recorder* r : {&one, &two}) {
    std::lock_guard<std::mutex> lock(r->mu);
    ASSERT_FALSE(r->events.empty());
    // The first report each task hands on must be the announcer's Found, carrying the id from the
    // TXT record.
    const auto* found = std::get_if<lan::Found>(&r->events.front());
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->id, "ABCD0123EFGH4567");
    EXPECT_EQ(found->props.at("role"), "anchor");
  }

  // Quiet network: the announcer is gone, only the ticker can notice the leave.
  announcer.stop();
  // A short quiet spell, so that no late event wakes the tasks after the leave.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto left_at = Clock::now();
  one.left = true;
  two.left = true;
  EXPECT_TRUE(wait_until([&] { return one.ended && two.ended; }, std::chrono::seconds(6)));
  const auto last_end = std::max(one.ended_at, two.ended_at);
  // A tick at most 5 s away, plus scheduling on a loaded machine.
  EXPECT_LE(last_end - left_at, std::chrono::milliseconds(5300));
  EXPECT_TRUE(wait_until([] { return browse_threads() == 0; }, std::chrono::seconds(2)));
  // The browse threads must be gone within 600 ms of the later task's end.
  EXPECT_LE(Clock::now() - last_end, std::chrono::milliseconds(600));

  // Dropping the guard lets run() return once no work is left, after which the runner can be
  // joined.
  work.reset();
  runner.join();
}

TEST(BrowseLan, EndsWhenTheBrowserEnds) {
  asio::io_context io;
  Recorder r;
  // A type other than the anchors': with it the browser ends by itself, and the task must notice
  // within 1 s having reported nothing.
  start(io, r, "_vokra._udp.example.");
  const auto t0 = Clock::now();
  io.run_for(std::chrono::seconds(3));
  EXPECT_TRUE(r.ended);
  EXPECT_LT(r.ended_at - t0, std::chrono::seconds(1));
  EXPECT_EQ(r.count(), 0u);
}

// Holding UDP port 5353, the mDNS port, makes the browser fail to start.
TEST(BrowseLan, HeldPortGivesOneWarningAndNoEvents) {
  const int held = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(held, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(5353);
  // The browse thread of the test before may still be closing its own socket on the port.
  int bound = -1;
  // Retries for up to 3 s (150 tries of 20 ms) until the port is free.
  for (int i = 0; i < 150 && bound != 0; ++i) {
    bound = bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (bound != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(bound, 0) << std::strerror(errno);

  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  // The pattern gives the level name, then the message, for example "warning ...".
  sink->set_pattern("%l %v");
  auto logger = base::log::get("vokra_core::client");
  logger->sinks().push_back(sink);

  asio::io_context io;
  Recorder r;
  start(io, r);
  io.run_for(std::chrono::seconds(2));
  // The sink is taken off before the assertions, so it never outlives this test.
  logger->sinks().pop_back();
  close(held);

  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.count(), 0u);
  // The prefix appears twice because browse_lan adds "mDNS: " to error().display(), and that
  // display already begins with "mDNS: ".
  EXPECT_EQ(sink->last_formatted(), (std::vector<std::string>{
                                        "warning mDNS: mDNS: Address already in use\n"}));
}

}  // namespace
}  // namespace client
