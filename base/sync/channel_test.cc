/*
 * Exercises Channel from threads, coroutines and both together: a full channel refusing try_send,
 * blocked and awaited sends waking when an item is taken, a coroutine receive woken by a thread,
 * close() failing waiting senders while queued items are still taken, the receive_until deadline,
 * unbounded capacity, and a mixed stress run. Coroutine tests run io.poll() to park a coroutine on
 * its wait, then io.restart() before running the context again.
 */
#include "base/sync/channel.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using base::sync::Channel;
using namespace std::chrono_literals;

// Queues 1..n in order; a failed ASSERT only returns from this helper, so the calling test goes
// on.
void fill(Channel<int>& ch, int n) {
  for (int i = 1; i <= n; ++i) ASSERT_TRUE(ch.try_send(i));
}

TEST(ChannelTest, AFullChannelRefusesTrySendAtOnceFromAnotherThread) {
  Channel<int> ch(3);
  bool fourth = true;
  std::thread t([&] {
    fill(ch, 3);
    fourth = ch.try_send(4);
  });
  t.join();
  EXPECT_FALSE(fourth);
  EXPECT_EQ(ch.queued(), 3u);
}

TEST(ChannelTest, ABlockedSendCompletesWhenOneItemIsTaken) {
  Channel<int> ch(3);
  fill(ch, 3);
  std::atomic<bool> sent = false;
  std::thread t([&] { sent = ch.send(4); });
  // The sleep lets the thread reach its wait in send(); sent still being false shows it is blocked
  // on the full channel.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent);
  // Taking an item from a bounded channel notifies room_cv_, which wakes the blocked sender.
  EXPECT_EQ(ch.try_receive(), 1);
  t.join();
  EXPECT_TRUE(sent);
  for (int want : {2, 3, 4}) EXPECT_EQ(ch.try_receive(), want);
}

TEST(ChannelTest, AnAwaitedSendCompletesWhenOneItemIsTaken) {
  asio::io_context io;
  Channel<int> ch(3);
  fill(ch, 3);
  std::optional<bool> sent;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { sent = co_await ch.async_send(4); },
                 asio::detached);
  // poll() runs the coroutine until it parks on the room wait, so sent stays empty.
  io.poll();
  EXPECT_FALSE(sent);
  std::thread taker([&] {
    std::this_thread::sleep_for(20ms);
    // The thread's take() frees a slot and notifies room_, which posts the parked send back onto
    // io; run() resumes it and it queues 4.
    EXPECT_EQ(ch.receive(), 1);
  });
  io.restart();
  io.run();
  taker.join();
  EXPECT_EQ(sent, true);
  // Left queued are 2, 3 and the 4 the coroutine sent.
  EXPECT_EQ(ch.queued(), 3u);
}

TEST(ChannelTest, AnAwaitedReceiveWakesOnAThreadsTrySend) {
  asio::io_context io;
  Channel<int> ch(3);
  std::optional<int> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await ch.async_receive(); },
                 asio::detached);
  std::thread sender([&] {
    std::this_thread::sleep_for(20ms);
    // try_send's wake_receivers() notifies item_, resuming the parked receive.
    EXPECT_TRUE(ch.try_send(9));
  });
  io.run();
  sender.join();
  EXPECT_EQ(got, 9);
}

TEST(ChannelTest, AfterCloseSendsFailAndQueuedItemsAreStillTaken) {
  asio::io_context io;
  Channel<int> ch(3);
  fill(ch, 3);
  // Senders waiting for room when the channel closes give up too.
  std::atomic<int> waiting_send = -1;
  // -1 tells "send has not returned" apart from false, which is stored as 0.
  std::thread blocked([&] { waiting_send = ch.send(5); });
  std::optional<bool> async_waiting;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { async_waiting = co_await ch.async_send(6); },
                 asio::detached);
  io.poll();
  // close() notifies both condition variables and both Notify objects, so the blocked thread and
  // the parked coroutine each re-check and return false.
  ch.close();
  blocked.join();
  io.restart();
  io.run();
  EXPECT_EQ(waiting_send, 0);
  EXPECT_EQ(async_waiting, false);
  EXPECT_FALSE(ch.try_send(7));
  EXPECT_FALSE(ch.send(8));
  for (int want : {1, 2, 3}) EXPECT_EQ(ch.receive(), want);
  // Closed and empty, receive() returns nothing at once instead of blocking.
  EXPECT_EQ(ch.receive(), std::nullopt);
  EXPECT_EQ(ch.try_receive(), std::nullopt);
  // The outer optional shows the coroutine finished; the inner one holds what it received.
  std::optional<std::optional<int>> after;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { after = co_await ch.async_receive(); },
                 asio::detached);
  io.restart();
  io.run();
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, std::nullopt);
}

TEST(ChannelTest, ReceiveUntilGivesNothingAtItsDeadline) {
  Channel<int> ch(3);
  const auto deadline = Channel<int>::Clock::now() + 100ms;
  EXPECT_EQ(ch.receive_until(deadline), std::nullopt);
  const auto late = Channel<int>::Clock::now() - deadline;
  EXPECT_GE(late, 0ms);
  // The 20ms allows for scheduling delay after the deadline passes.
  EXPECT_LE(late, 20ms);
}

TEST(ChannelTest, AnUnboundedChannelTakesEverySend) {
  Channel<int> ch;
  // Without a capacity, capacity_ is the largest size_t, so try_send never finds the channel full.
  for (int i = 0; i < 100000; ++i) ASSERT_TRUE(ch.try_send(i)) << i;
  EXPECT_EQ(ch.queued(), 100000u);
  for (int i = 0; i < 100000; ++i) ASSERT_EQ(ch.try_receive(), i);
}

// Thread and coroutine senders and receivers at once through a small channel: every item
// arrives exactly once and nobody is left waiting (a lost wake-up hangs this test).
TEST(ChannelTest, MixedThreadsAndCoroutinesLoseNoItem) {
  // Coroutine senders send i*1 and i*2, thread senders i twice, so with n = 5000 the sum is
  // 12502500 * (1+2+1+1) = 62512500.
  constexpr int kPerSender = 5000;
  // Capacity 2 keeps senders and receivers waiting on each other throughout.
  Channel<int> ch(2);
  asio::thread_pool pool(2);
  std::atomic<long> sum = 0;
  std::atomic<int> count = 0;
  std::atomic<int> receivers_done = 0;
  for (int r = 0; r < 2; ++r) {
    asio::co_spawn(pool, [&]() -> asio::awaitable<void> {
      while (auto v = co_await ch.async_receive()) {
        sum += *v;
        ++count;
      }
      ++receivers_done;
    }, asio::detached);
    // r is captured by value: the coroutine runs after this loop iteration ends.
    asio::co_spawn(pool, [&, r]() -> asio::awaitable<void> {
      for (int i = 1; i <= kPerSender; ++i) co_await ch.async_send(i * (r + 1));
    }, asio::detached);
  }
  std::vector<std::thread> threads;
  for (int s = 0; s < 2; ++s) {
    threads.emplace_back([&] {
      for (int i = 1; i <= kPerSender; ++i) ch.send(i);
    });
    threads.emplace_back([&] {
      while (auto v = ch.receive()) {
        sum += *v;
        ++count;
      }
    });
  }
  while (count < 4 * kPerSender) std::this_thread::sleep_for(1ms);
  // close() ends each receive loop with nothing, letting receivers finish.
  ch.close();
  for (auto& t : threads) t.join();
  // join() waits for the coroutines on the pool to finish.
  pool.join();
  const long n = kPerSender;
  EXPECT_EQ(count, 4 * kPerSender);
  EXPECT_EQ(sum, (n * (n + 1) / 2) * (1 + 2 + 1 + 1));
  EXPECT_EQ(receivers_done, 2);
}

}  // namespace
