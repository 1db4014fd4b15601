// Time limits around the node's waits: a wait that loses to its timer is cancelled (QUIC and
// the sync primitives then have taken or queued nothing).
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "call/node/config.h"

namespace call::node {

inline boost::asio::awaitable<void> sleep_for(Duration d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// The result of `op`, or nothing when `limit` passed first.
template <class T>
boost::asio::awaitable<std::optional<T>> within(Duration limit, boost::asio::awaitable<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || sleep_for(limit));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
  co_return std::nullopt;
}

// True when `op` finished before `limit`.
inline boost::asio::awaitable<bool> within(Duration limit, boost::asio::awaitable<void> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || sleep_for(limit));
  co_return r.index() == 0;
}

}  // namespace call::node
