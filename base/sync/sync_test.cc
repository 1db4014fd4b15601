/*
 * Tests for the sync primitives. Broadcast buffering, lag, late subscribers and close are checked,
 * as are Notify's single stored permit and Queue's close. A Notify or Queue wait that is cancelled
 * must still let the next wait succeed. run_blocking must run work on another thread, resume on
 * the caller's and release captured values. In builds without NDEBUG, lock ranks must abort on any
 * nesting outside the allowed outer/inner pairs. The coroutine tests drive one io_context by hand
 * with restart and poll, so each step runs at a known point.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <memory>
#include <thread>
#include <utility>

#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/sync/blocking.h"
#include "base/sync/broadcast.h"
#include "base/sync/lock_rank.h"
#include "base/sync/notify.h"
#include "base/sync/queue.h"

namespace {

namespace asio = boost::asio;
using base::sync::Broadcast;
using base::sync::Closed;
using base::sync::Lagged;
using base::sync::Received;

TEST(BroadcastTest, AnIdleReceiverLagsThenReadsTheNewestInOrder) {
  Broadcast<int> b(4096);
  auto r = b.subscribe();
  for (int i = 0; i < 5000; ++i) b.send(i);
  auto first = r.try_receive();
  ASSERT_TRUE(first);
  // With room for 4096 and 5000 sends, the first read reports the 5000 − 4096 = 904 oldest values
  // as lost, and reading resumes at value 904.
  EXPECT_EQ(std::get<Lagged>(*first), Lagged{904});
  for (int i = 904; i < 5000; ++i) {
    auto v = r.try_receive();
    // Index 0 is the value alternative of the received variant, the one std::get<0> reads below.
    ASSERT_TRUE(v && v->index() == 0) << i;
    ASSERT_EQ(std::get<0>(*v), i);
  }
  // Once the kept values are drained, try_receive gives nothing while the Broadcast still lives.
  EXPECT_FALSE(r.try_receive());
}

TEST(BroadcastTest, SendsWithoutReceiversAreDroppedAndLaterSubscribersSeeOnlyLaterSends) {
  Broadcast<int> b(8);
  // A send with no subscriber reports false, and nothing of it reaches later subscribers.
  EXPECT_FALSE(b.send(1));
  auto early = b.subscribe();
  b.send(2);
  auto late = b.subscribe();
  b.send(3);
  EXPECT_EQ(std::get<0>(*early.try_receive()), 2);
  EXPECT_EQ(std::get<0>(*early.try_receive()), 3);
  // A subscriber sees only sends made after it subscribed, so `late` gets 3 but not 2.
  EXPECT_EQ(std::get<0>(*late.try_receive()), 3);
  EXPECT_FALSE(late.try_receive());
}

TEST(BroadcastTest, AReceiverReadsWhatIsLeftThenClosed) {
  auto b = std::make_unique<Broadcast<int>>(8);
  auto r = b->subscribe();
  b->send(7);
  // Destroying the Broadcast closes it; the receiver still gets the buffered 7 before Closed.
  b.reset();
  EXPECT_EQ(std::get<0>(*r.try_receive()), 7);
  EXPECT_TRUE(std::holds_alternative<Closed>(*r.try_receive()));
}

TEST(BroadcastTest, AnAwaitingReceiverWakesOnSendAndOnClose) {
  asio::io_context io;
  auto b = std::make_unique<Broadcast<std::string>>(8);
  auto r = b->subscribe();
  std::vector<std::size_t> got;
  // Records the variant index of each receive and stops on index 2, the alternative the test
  // expects once the Broadcast is destroyed.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto v = co_await r.receive();
      got.push_back(v.index());
      if (v.index() == 2) co_return;
    }
  }, asio::detached);
  // The sends come from another thread after a delay, so the coroutine is already waiting when
  // each one lands.
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    b->send("x");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    b.reset();
  });
  io.run();
  sender.join();
  // One value (index 0), then the close (index 2), with nothing in between.
  EXPECT_EQ(got, (std::vector<std::size_t>{0, 2}));
}

// Two notifies before any wait still store one permit only: the second try_wait fails.
TEST(NotifyTest, TwoNotifiesReleaseOneWait) {
  base::sync::Notify n;
  n.notify();
  n.notify();
  EXPECT_TRUE(n.try_wait());
  EXPECT_FALSE(n.try_wait());
  asio::io_context io;
  bool woke = false;
  // The permit is stored before the coroutine starts, so its wait completes without suspending.
  n.notify();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await n.wait();
    woke = true;
  }, asio::detached);
  io.run();
  EXPECT_TRUE(woke);
}

// A writer aborted while idle must not take the wake-up of the next writer with it.
TEST(NotifyTest, CancelledWaitLeavesTheNextWaitWorking) {
  base::sync::Notify n;
  asio::io_context io;
  // Three rounds show that cancellations don't pile up and break later waits.
  for (int round = 0; round < 3; ++round) {
    bool before = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await n.wait();
      before = true;
    }, asio::detached);
    // poll leaves the io_context stopped once it runs out of work, so restart is needed before
    // each further poll.
    io.restart();
    io.poll();
    // The coroutine is suspended in wait here; this notify wakes it and the next poll resumes it.
    n.notify();
    io.restart();
    io.poll();
    ASSERT_TRUE(before);

    asio::cancellation_signal sig;
    std::optional<bool> first;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { first = co_await n.wait_or_cancelled(); },
                   asio::bind_cancellation_slot(sig.slot(), asio::detached));
    io.poll();
    sig.emit(asio::cancellation_type::terminal);
    io.restart();
    io.poll();
    // false means wait_or_cancelled ended because of the terminal cancellation, not a notify.
    ASSERT_EQ(first, false);

    // Kept as a permit when nobody waits, then taken by the next wait.
    n.notify();
    bool woke = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await n.wait();
      woke = true;
    }, asio::detached);
    io.restart();
    io.poll();
    EXPECT_TRUE(woke);
    // The permit was used by that wait, so none is left.
    EXPECT_FALSE(n.try_wait());
  }
}

TEST(QueueTest, ReceiveAfterACancelledReceiveGetsTheItem) {
  base::sync::Queue<int> q;
  asio::io_context io;
  asio::cancellation_signal sig;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { (void)co_await q.receive(); },
                 asio::bind_cancellation_slot(sig.slot(), asio::detached));
  io.poll();
  // Cancels the receive while the queue is empty; the item sent afterwards must not go to the
  // cancelled receiver.
  sig.emit(asio::cancellation_type::terminal);
  io.restart();
  io.poll();
  q.try_send(7);
  std::optional<int> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await q.receive(); }, asio::detached);
  io.restart();
  io.poll();
  // The second receive gets the 7 that was sent after the first was cancelled.
  EXPECT_EQ(got, 7);
}

TEST(RunBlockingTest, WorkRunsOffTheCallersThreadAndResumesOnIt) {
  asio::io_context io;
  std::thread::id caller, worker, resumed;
  int got = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    caller = std::this_thread::get_id();
    got = co_await base::sync::run_blocking([&] {
      worker = std::this_thread::get_id();
      return 42;
    });
    resumed = std::this_thread::get_id();
    // Work returning void is accepted too, and its result is discarded.
    co_await base::sync::run_blocking([] {});
  }, asio::detached);
  io.run();
  EXPECT_EQ(got, 42);
  EXPECT_NE(worker, caller);
  EXPECT_EQ(resumed, caller);
}

// Work that owns what it captures (a shared handle) releases it exactly once.
TEST(RunBlockingTest, WorkCapturingByValueReleasesItsCapturesOnce) {
  asio::io_context io;
  auto held = std::make_shared<int>(7);
  int got = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // Copies `held` into the lambda, raising its use count to 2 until run_blocking's copy of the
    // work is destroyed.
    auto work = [held] { return *held; };
    got = co_await base::sync::run_blocking(std::move(work));
  }, asio::detached);
  io.run();
  EXPECT_EQ(got, 7);
  // The pool thread may still be unwinding the finished work when the caller has resumed.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (held.use_count() > 1 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  // Only the test's own `held` is left once the work and its captures are gone.
  EXPECT_EQ(held.use_count(), 1);
}

TEST(QueueTest, SendsFailOnceClosed) {
  base::sync::Queue<int> q;
  EXPECT_TRUE(q.try_send(1));
  q.close();
  // After close, sends fail, but items already queued can still be received, then nullopt.
  EXPECT_FALSE(q.try_send(2));
  EXPECT_EQ(q.try_receive(), 1);
  EXPECT_EQ(q.try_receive(), std::nullopt);
}

#ifndef NDEBUG
using base::sync::Rank;

// Each allowed pair, taken outer then inner, passes; the same two the other way round abort.
TEST(LockRankDeathTest, EachAllowedPairAbortsWhenInverted) {
  const std::pair<Rank, Rank> pairs[] = {
      {Rank::store, Rank::directory},
      {Rank::call_node, Rank::call_state},
      {Rank::share_slot, Rank::helper_input},
  };
  for (const auto& [o, i] : pairs) {
    // Tags failures with the outer rank so the failing pair can be told apart.
    SCOPED_TRACE(static_cast<int>(o));
    base::sync::RankedMutex outer(o);
    base::sync::RankedMutex inner(i);
    {
      std::lock_guard a(outer);
      std::lock_guard b(inner);
    }
    // EXPECT_DEATH runs the block in a child process and matches the message against its stderr,
    // so the inverted locks never touch the parent's mutexes.
    EXPECT_DEATH(
        {
          std::lock_guard b(inner);
          std::lock_guard a(outer);
        },
        "lock order violated");
  }
}

// Nothing else nests: not two of the call's locks outside the allowed pairs, not a leaf lock
// under any other, not a third lock inside an allowed pair, not the timed take either.
TEST(LockRankDeathTest, NoOtherNesting) {
  const std::pair<Rank, Rank> pairs[] = {
      {Rank::call_state, Rank::call_node},   {Rank::call_node, Rank::helper_input},
      {Rank::share_slot, Rank::call_state},  {Rank::leaf, Rank::call_state},
      {Rank::call_state, Rank::leaf},        {Rank::helper_input, Rank::helper_input},
      {Rank::call_node, Rank::call_node},
  };
  for (const auto& [o, i] : pairs) {
    // outer*10+inner puts both ranks of the failing pair into one trace number.
    SCOPED_TRACE(static_cast<int>(o) * 10 + static_cast<int>(i));
    base::sync::RankedMutex outer(o);
    base::sync::RankedMutex inner(i);
    EXPECT_DEATH(
        {
          std::lock_guard a(outer);
          std::lock_guard b(inner);
        },
        "lock order violated");
  }
  // The allowed call_node → call_state pair, then a second call_state lock inside it.
  base::sync::RankedMutex node(Rank::call_node), state(Rank::call_state), other(Rank::call_state);
  EXPECT_DEATH(
      {
        std::lock_guard a(node);
        std::lock_guard b(state);
        std::lock_guard c(other);
      },
      "lock order violated");
  base::sync::RankedMutex input(Rank::helper_input), call(Rank::call_state);
  // A timed take is checked like lock: taking helper_input under call_state aborts.
  EXPECT_DEATH(
      {
        std::lock_guard a(call);
        (void)input.try_lock_for(std::chrono::milliseconds(1));
      },
      "lock order violated");
}

TEST(LockRankTest, TimedTakeGivesUpAndCountsOnlyWhatItHolds) {
  base::sync::RankedMutex slot(Rank::share_slot), input(Rank::helper_input);
  std::atomic<bool> holding{false}, release{false};
  // The holder keeps `input` locked until `release`, so the timed take below can only time out.
  std::thread holder([&] {
    std::lock_guard held(input);
    holding = true;
    while (!release) std::this_thread::yield();
  });
  while (!holding) std::this_thread::yield();
  {
    std::lock_guard a(slot);
    // slot → input is an allowed order, so this fails by timeout after 20 ms, not by abort.
    EXPECT_FALSE(input.try_lock_for(std::chrono::milliseconds(20)));
  }
  release = true;
  holder.join();
  // The failed take left nothing counted: an outer lock is still allowed, then its inner one.
  std::lock_guard a(slot);
  // Succeeds only if the failed take left no rank recorded; an unlock is needed because
  // try_lock_for has no guard.
  ASSERT_TRUE(input.try_lock_for(std::chrono::milliseconds(20)));
  input.unlock();
}
#endif

}  // namespace
