#include "base/sync/async_mutex.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using base::sync::AsyncMutex;

// A locker that records its name once it holds the lock, or "name!" when its wait was
// cancelled, and lets go at once. Its parameters live in the coroutine frame.
asio::awaitable<void> locker(AsyncMutex& m, std::string name, std::vector<std::string>& log) {
  try {
    auto guard = co_await m.lock();
    log.push_back(name);
  } catch (const boost::system::system_error&) {
    log.push_back(name + "!");
  }
}

void spawn_locker(asio::io_context& io, AsyncMutex& m, std::string name,
                  std::vector<std::string>& log, asio::cancellation_signal* sig = nullptr) {
  if (sig) {
    asio::co_spawn(io, locker(m, name, log),
                   asio::bind_cancellation_slot(sig->slot(), asio::detached));
  } else {
    asio::co_spawn(io, locker(m, name, log), asio::detached);
  }
  io.restart();
  io.poll();  // now waiting, behind those spawned before
}

TEST(AsyncMutexTest, WaitersAreServedInArrivalOrder) {
  asio::io_context io;
  AsyncMutex m;
  std::vector<std::string> log;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  for (const char* name : {"a", "b", "c"}) spawn_locker(io, m, name, log);
  EXPECT_TRUE(log.empty());
  EXPECT_FALSE(m.try_lock());
  held.reset();
  io.restart();
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(m.try_lock());
}

// Cancelled while still waiting, and cancelled just as the lock was handed to it: either way
// the waiters behind it are served and the mutex ends free.
TEST(AsyncMutexTest, ACancelledWaiterLeavesTheOthersServedAndTheMutexFree) {
  for (bool release_before_it_runs : {false, true}) {
    SCOPED_TRACE(release_before_it_runs ? "granted while cancelled" : "cancelled while waiting");
    asio::io_context io;
    AsyncMutex m;
    std::vector<std::string> log;
    auto held = m.try_lock();
    asio::cancellation_signal sig;
    spawn_locker(io, m, "b", log, &sig);
    spawn_locker(io, m, "c", log);
    sig.emit(asio::cancellation_type::terminal);
    io.restart();
    if (release_before_it_runs) {
      io.poll_one();  // the cancellation reaches the wait, whose completion is not run yet
    } else {
      io.poll();
      EXPECT_EQ(log, std::vector<std::string>{"b!"});
    }
    held.reset();
    io.restart();
    io.run_for(std::chrono::seconds(10));  // a waiter left stranded fails the test, not hangs it
    EXPECT_EQ(log, (std::vector<std::string>{"b!", "c"}));
    EXPECT_TRUE(m.try_lock());
  }
}

}  // namespace
