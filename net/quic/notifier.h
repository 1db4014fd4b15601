// A wake-up signal between threads: notify() from anywhere, wait() from a coroutine. A notify
// with nobody waiting is kept for the next wait, so a waiter that checked its condition under
// the lock and then waits cannot miss it. Waiters re-check their condition after every wake.
// A cancelled wait leaves the signal usable (see base::sync::Notify).
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/sync/notify.h"

namespace quic {

class Notifier {
 public:
  explicit Notifier(boost::asio::any_io_executor) {}

  void notify() { n_.notify(); }
  void cancel_all() { n_.cancel_all(); }

  // False when the wait was cancelled.
  boost::asio::awaitable<bool> wait() { return n_.wait_or_cancelled(); }

 private:
  base::sync::Notify n_;
};

// Wakes every coroutine waiting when notify_all() runs: writers waiting for send-buffer space,
// openers waiting for stream credit. A waiter enlists in the same critical section (under the
// connection's mutex) that found it must wait, then awaits its own signal, so no wake-up falls
// between its check and its wait, and waking one never has to be passed on to the next.
class WaitList {
 public:
  class Ticket {
   public:
    explicit Ticket(std::shared_ptr<base::sync::Notify> n) : n_(std::move(n)) {}
    // False when the wait was cancelled.
    boost::asio::awaitable<bool> wait() { return n_->wait_or_cancelled(); }

   private:
    std::shared_ptr<base::sync::Notify> n_;
  };

  Ticket enlist() {
    auto n = std::make_shared<base::sync::Notify>();
    std::lock_guard lock(mu_);
    waiting_.push_back(n);
    return Ticket(std::move(n));
  }

  void notify_all() {
    std::vector<std::shared_ptr<base::sync::Notify>> woken;
    {
      std::lock_guard lock(mu_);
      woken.swap(waiting_);
    }
    for (auto& n : woken) n->notify();
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<base::sync::Notify>> waiting_;
};

}  // namespace quic
