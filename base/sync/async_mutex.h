// base::sync::AsyncMutex: a lock for coroutines, granted in the order the lockers arrived.
//
// `auto guard = co_await m.lock();` holds the lock until the guard goes; the guard may be
// moved, and unlocks from any thread. The lock passes straight to the first waiter on unlock,
// so a later locker never overtakes one that waits. A waiting lock() honours Asio's
// per-operation cancellation: it throws boost::system::system_error (operation_aborted) and
// leaves no waiter behind; should the lock have been handed to it at that very moment, it is
// passed on to the next waiter. Thread-safe.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/sync/notify.h"

namespace base::sync {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept;
    ~Guard();

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock();
  // The lock when it is free and nobody waits for it; never waits.
  std::optional<Guard> try_lock();

 private:
  struct Waiter {
    Notify wake;
    bool granted = false;  // under mu_
  };
  void unlock();

  std::mutex mu_;
  bool locked_ = false;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace base::sync
