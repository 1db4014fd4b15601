// The check pool: every index done exactly once, results usable in order while the rest run,
// and a batch given up early waits for the work it started.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/client/events/check_pool.h"

namespace {

TEST(CheckPoolTest, EveryIndexRunsOnceOnAnyNumberOfThreads) {
  for (unsigned threads : {1u, 2u, 4u}) {
    client::CheckPool pool(threads);
    std::vector<std::atomic<int>> runs(2000);
    pool.run(runs.size(), [&](std::size_t i) { runs[i].fetch_add(1); });
    for (const auto& r : runs) ASSERT_EQ(r.load(), 1) << threads << " threads";
    pool.run(0, [](std::size_t) { FAIL(); });
  }
}

// A live batch is mostly one event: it is checked on the caller's own thread when the caller
// asks for it, and no worker is handed it meanwhile.
TEST(CheckPoolTest, ASingleItemRunsOnTheCallersThread) {
  client::CheckPool pool(4);
  std::atomic<bool> ran{false};
  std::thread::id ran_on;
  auto run = pool.start(1, [&](std::size_t) {
    ran_on = std::this_thread::get_id();
    ran = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(ran.load());
  run->wait_for(0);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// A batch's body opens, put first, go before the rest of a later batch's checks that a worker
// is already busy with.
TEST(CheckPoolTest, WorkPutFirstGoesBeforeTheRestOfABatchUnderWay) {
  client::CheckPool pool(2);  // one worker
  std::atomic<int> done{0};
  auto later = pool.start(1000, [&](std::size_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    done.fetch_add(1);
  });
  while (done.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::atomic<int> done_before{-1};
  auto first = pool.start_first(2, [&](std::size_t) {
    int none = -1;
    done_before.compare_exchange_strong(none, done.load());
  });
  while (done_before.load() < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_LT(done_before.load(), 500);
}

TEST(CheckPoolTest, ResultsAreReadyInOrderAndAnEarlyStopWaitsForRunningWork) {
  client::CheckPool pool(4);
  std::vector<int> out(500, 0);
  std::atomic<int> running{0};
  {
    auto run = pool.start(out.size(), [&](std::size_t i) {
      running.fetch_add(1);
      out[i] = static_cast<int>(i) * 2;
      running.fetch_sub(1);
    });
    for (std::size_t i = 0; i < 100; ++i) {
      run->wait_for(i);
      ASSERT_EQ(out[i], static_cast<int>(i) * 2);
    }
  }
  EXPECT_EQ(running.load(), 0);
}

}  // namespace
