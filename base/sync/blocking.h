// base::sync::run_blocking: runs blocking work (SQLite, files, getaddrinfo) on the process's
// blocking pool and resumes the awaiting coroutine on its own executor, so QUIC timers and
// other tasks never stall behind it.
//
// The work itself cannot be interrupted: a cancelled caller still waits for it to finish and
// then sees its result. Take locks inside the work, never across the co_await.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace base::sync {

// The pool shared by every blocking task of the process.
boost::asio::thread_pool& blocking_pool();

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  // The work is held in a named object: g++ 12 destroys the captures of a lambda temporary in a
  // co_await expression twice.
  auto work = [f = std::move(f)]() mutable -> boost::asio::awaitable<R> {
    if constexpr (std::is_void_v<R>) {
      f();
      co_return;
    } else {
      co_return f();
    }
  };
  // The work runs to its end whatever happens to the caller: a cancellation passed on to it
  // would complete the caller on a pool thread. The caller then resumes on its own executor
  // and meets its cancellation at its next wait.
  auto done = boost::asio::co_spawn(
      blocking_pool().get_executor(), std::move(work),
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                          boost::asio::use_awaitable));
  co_return co_await std::move(done);
}

}  // namespace base::sync
