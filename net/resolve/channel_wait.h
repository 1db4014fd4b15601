// Waiting for a channel's next message under a deadline without cancelling the receive.
//
// Boost 1.81's channels leave a buffered channel in a wrong state after a receive is cancelled
// (the sender side then counts it as full, or meets a waiter that is no longer there), so the
// usual `receive || timer` race is not safe with them. Instead the waiter looks at the channel
// every few milliseconds until a message is there, the channel is closed, or the deadline passes.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace resolve {

inline constexpr auto kPollInterval = std::chrono::milliseconds(5);

enum class WaitEnd { message, closed, deadline };

// Takes the next message of `ch` into `out` (a function called with the message's arguments).
template <class Channel, class Take>
boost::asio::awaitable<WaitEnd> receive_until(Channel& ch, std::chrono::steady_clock::time_point deadline,
                                              Take take) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    bool got = false;
    ch.try_receive([&](auto&&... args) {
      got = true;
      take(std::forward<decltype(args)>(args)...);
    });
    if (got) co_return WaitEnd::message;
    if (!ch.is_open()) co_return WaitEnd::closed;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return WaitEnd::deadline;
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(deadline - now, kPollInterval));
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

}  // namespace resolve
