// The browse thread in a namespace of its own (scripts/netns-test): its name and its end.
#include "net/discovery/lan_browse.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace lan {
namespace {

// Counts this process's threads whose /proc comm name equals `name`; the kernel keeps at most 15
// characters of a thread name.
int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ++n;
  }
  return n;
}

TEST(BrowseThread, IsNamedAndEndsSoonAfterRelease) {
  using Clock = std::chrono::steady_clock;
  {
    auto browse = start_browse_thread(kServiceType, std::nullopt);
    ASSERT_TRUE(browse.has_value()) << browse.error().display();
    // The thread may not be named yet right after it starts, so the test polls for up to 2 s.
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (threads_named("zelmar-mdns-bro") == 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(threads_named("zelmar-mdns-bro"), 1);
    // Let it get into a wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
  }
  // Leaving the block releases the handle; the thread must then disappear within 600 ms, polled
  // every 5 ms.
  const auto released = Clock::now();
  while (threads_named("zelmar-mdns-bro") > 0 &&
         Clock::now() - released < std::chrono::seconds(2)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(threads_named("zelmar-mdns-bro"), 0);
  EXPECT_LT(Clock::now() - released, std::chrono::milliseconds(600));
}

}  // namespace
}  // namespace lan
