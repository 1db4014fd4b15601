/*
 * A lock for coroutines: lock() takes it at once when it is free, and otherwise queues a Waiter
 * and suspends on its Notify. unlock() hands the lock straight to the first waiter and leaves
 * locked_ true, so nobody can slip in between. A Guard releases the lock when it is destroyed or
 * overwritten.
 */
#include "base/sync/async_mutex.h"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace asio = boost::asio;

namespace base::sync {

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    // Moving into a guard that already holds the lock releases that lock first.
    if (m_) m_->unlock();
    m_ = std::exchange(o.m_, nullptr);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() {
  if (m_) m_->unlock();
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mu_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  std::shared_ptr<Waiter> me;
  {
    std::lock_guard lock(mu_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    me = std::make_shared<Waiter>();
    waiters_.push_back(me);
  }
  // Only unlock() notifies a waiter's wake-up, after granting it the lock.
  if (co_await me->wake.wait_or_cancelled()) co_return Guard(this);
  // Cancelled. Under mu_, either unlock() has already granted this waiter the lock, which must
  // then be passed on, or the waiter is still queued and is removed.
  bool granted;
  {
    std::lock_guard lock(mu_);
    granted = me->granted;
    if (!granted) waiters_.erase(std::find(waiters_.begin(), waiters_.end(), me));
  }
  if (granted) unlock();
  throw boost::system::system_error(asio::error::operation_aborted);
}

void AsyncMutex::unlock() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mu_);
    // locked_ is cleared only when nobody waits, so try_lock() never overtakes a queued waiter.
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
  }
  // Notifies outside mu_, since the woken coroutine takes mu_ again if it was cancelled.
  next->wake.notify();
}

}  // namespace base::sync
