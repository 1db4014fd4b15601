#include "net/discovery/event_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lan {
namespace {

namespace asio = boost::asio;

TEST(EventQueue, DeliversFromAnotherThreadInOrderThenTheEnd) {
  auto q = std::make_shared<EventQueue>();
  std::vector<std::string> got;
  bool ended = false;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto ev = co_await q->next()) got.push_back(std::get<Gone>(*ev).id);
        ended = true;
      },
      asio::detached);
  std::thread producer([q] {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(q->push(Gone{std::to_string(i)}));
    q->close_sender();
  });
  io.run();
  producer.join();
  ASSERT_EQ(got.size(), 100u);
  EXPECT_EQ(got.front(), "0");
  EXPECT_EQ(got.back(), "99");
  EXPECT_TRUE(ended);
}

TEST(EventQueue, CancelledWaitLosesNothingAndClosedReceiverRefuses) {
  auto q = std::make_shared<EventQueue>();
  asio::io_context io;
  bool timer_won = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer t(io, std::chrono::milliseconds(20));
        auto r = co_await (q->next() || t.async_wait(asio::use_awaitable));
        timer_won = r.index() == 1;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(timer_won);
  EXPECT_TRUE(q->push(Gone{"later"}));
  auto ev = q->try_next();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(std::get<Gone>(*ev).id, "later");
  q->close_receiver();
  EXPECT_FALSE(q->push(Gone{"x"}));
}


// A receiver that races next() against a tick cancels its wait on every tick. Events pushed
// from the browse thread afterwards, at any moment of the next wait, must still wake it.
TEST(EventQueue, PushesFromAnotherThreadWakeWaitsThatFollowCancelledOnes) {
  using namespace asio::experimental::awaitable_operators;
  auto q = std::make_shared<EventQueue>();
  constexpr int kRounds = 3000;
  std::atomic<int> go{0};
  std::thread producer([&] {
    for (int i = 1; i <= kRounds; ++i) {
      while (go.load() < i) std::this_thread::yield();
      // Lands anywhere from before the receiver looks at the queue to after it waits.
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(i % 20);
      while (std::chrono::steady_clock::now() < until) {
      }
      if (!q->push(Gone{std::to_string(i)})) return;
    }
  });
  asio::io_context io;
  int woken = 0;
  bool lost = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 1; i <= kRounds && !lost; ++i) {
          asio::steady_timer tick(io, std::chrono::milliseconds(0));
          auto first = co_await (q->next() || tick.async_wait(asio::use_awaitable));
          EXPECT_EQ(first.index(), 1u);  // nothing was pushed yet: the tick cancels the wait
          go.store(i);
          // Only guards against a lost wake-up, which would wait for ever.
          asio::steady_timer limit(io, std::chrono::seconds(5));
          auto r = co_await (q->next() || limit.async_wait(asio::use_awaitable));
          if (r.index() == 0) {
            ++woken;
          } else {
            lost = true;
          }
        }
      },
      asio::detached);
  io.run();
  q->close_receiver();
  go.store(kRounds);
  producer.join();
  EXPECT_FALSE(lost);
  EXPECT_EQ(woken, kRounds);
}

}  // namespace
}  // namespace lan
