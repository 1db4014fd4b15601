// A wake-up signal between threads: notify() from anywhere, wait() from a coroutine. A notify
// with nobody waiting is kept for the next wait, so a waiter that checked its condition under
// the lock and then waits cannot miss it. Waiters re-check their condition after every wake.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quic {

class Notifier {
 public:
  explicit Notifier(boost::asio::any_io_executor ex) : ch_(ex, 1) {}

  void notify() { ch_.try_send(boost::system::error_code{}); }

  // False when the wait was cancelled.
  boost::asio::awaitable<bool> wait() {
    auto [ec] = co_await ch_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

}  // namespace quic
