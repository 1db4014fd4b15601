// A wake-up signal between threads: notify() from anywhere, wait() from a coroutine. A notify
// with nobody waiting is kept for the next wait, so a waiter that checked its condition under
// the lock and then waits cannot miss it. Waiters re-check their condition after every wake.
// A cancelled wait leaves the signal usable (see core::sync::Notify).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/sync/notify.h"

namespace quic {

class Notifier {
 public:
  explicit Notifier(boost::asio::any_io_executor) {}

  void notify() { n_.notify(); }

  // False when the wait was cancelled.
  boost::asio::awaitable<bool> wait() { return n_.wait_or_cancelled(); }

 private:
  core::sync::Notify n_;
};

}  // namespace quic
