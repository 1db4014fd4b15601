// base::sync::Channel<T>: the project's channel between producers and consumers, plain threads
// and coroutines alike, in any mix.
//
// Bounded by the capacity given (at least 1), or unbounded when made without one. Items come
// out in the order they went in.
//   - try_send(v) never waits: false when the channel is full or closed (v is then dropped).
//   - send(v) blocks the calling thread, co_await async_send(v) the coroutine, until there is
//     room; both give false once the channel is closed.
//   - receive() blocks the thread, co_await async_receive() the coroutine, until an item is
//     there; receive_until(deadline) gives up at the deadline; try_receive() never waits. Each
//     gives nothing once the channel is closed and empty: items queued before close() are
//     still taken.
//   - close() may come from either side; queued() is the number of items waiting.
// Every member is thread-safe. A coroutine's wait completes on its own executor and honours
// Asio's per-operation cancellation: it throws boost::system::system_error (operation_aborted)
// and has taken or queued nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/sync/notify.h"

namespace base::sync {

template <class T>
class Channel {
 public:
  using Clock = std::chrono::steady_clock;

  Channel() : capacity_(kUnbounded) {}
  explicit Channel(std::size_t capacity) : capacity_(capacity > 0 ? capacity : 1) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  bool try_send(T v) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
    }
    wake_receivers();
    return true;
  }

  bool send(T v) {
    {
      std::unique_lock lock(mu_);
      room_cv_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
      if (closed_) return false;
      items_.push_back(std::move(v));
      pass_on_room();
    }
    wake_receivers();
    return true;
  }

  boost::asio::awaitable<bool> async_send(T v) {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (closed_) {
          room_.notify();  // the next waiting sender learns of the close too
          co_return false;
        }
        if (items_.size() < capacity_) {
          items_.push_back(std::move(v));
          pass_on_room();
          break;
        }
      }
      co_await room_.wait();
    }
    wake_receivers();
    co_return true;
  }

  std::optional<T> try_receive() {
    std::lock_guard lock(mu_);
    return take();
  }

  std::optional<T> receive() {
    std::unique_lock lock(mu_);
    item_cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return take();
  }

  std::optional<T> receive_until(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    item_cv_.wait_until(lock, deadline, [&] { return closed_ || !items_.empty(); });
    return take();
  }

  boost::asio::awaitable<std::optional<T>> async_receive() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!items_.empty() || closed_) co_return take();
      }
      co_await item_.wait();
    }
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    item_cv_.notify_all();
    room_cv_.notify_all();
    item_.notify();
    room_.notify();
  }

  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t queued() {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  // Under mu_. A Notify keeps one permit however many sends came before a wait, so every
  // coroutine that takes an item, or finds the channel closed, wakes the next waiter while
  // something is left for it; threads are woken the same way.
  std::optional<T> take() {
    if (items_.empty()) {
      if (closed_) item_.notify();
      return std::nullopt;
    }
    T v = std::move(items_.front());
    items_.pop_front();
    if (!items_.empty() || closed_) {
      item_.notify();
      item_cv_.notify_one();
    }
    if (bounded()) {
      room_cv_.notify_one();
      room_.notify();
    }
    return v;
  }

  // Under mu_: another sender may go on while room is left.
  void pass_on_room() {
    if (bounded() && items_.size() < capacity_) {
      room_cv_.notify_one();
      room_.notify();
    }
  }

  bool bounded() const { return capacity_ != kUnbounded; }

  void wake_receivers() {
    item_cv_.notify_one();
    item_.notify();
  }

  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable item_cv_;
  std::condition_variable room_cv_;
  Notify item_;
  Notify room_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace base::sync
