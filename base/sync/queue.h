// base::sync::Queue<T>: an unbounded multi-producer queue whose receiving end can close it.
//
// Senders share one Queue through shared_ptr. try_send() fails once the queue is closed; the
// session's writer drains it with try_receive() or an awaited receive(). Thread-safe.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/sync/notify.h"

namespace base::sync {

template <class T>
class Queue {
 public:
  bool try_send(T v) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      items_.push_back(std::move(v));
    }
    wake_.notify();
    return true;
  }
  std::optional<T> try_receive() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  // Nothing once the queue is closed and empty.
  boost::asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!items_.empty()) {
          T v = std::move(items_.front());
          items_.pop_front();
          co_return v;
        }
        if (closed_) co_return std::nullopt;
      }
      co_await wake_.wait();
    }
  }
  // Waits until an item is there or the queue is closed, and takes nothing: a caller racing
  // this against other waits loses no item when another wait wins.
  boost::asio::awaitable<void> ready() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!items_.empty() || closed_) co_return;
      }
      co_await wake_.wait();
    }
  }
  bool ready_now() {
    std::lock_guard lock(mu_);
    return !items_.empty() || closed_;
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    wake_.notify();
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::list<T> items_;  // a list, so T may still be incomplete where only close() is used
  bool closed_ = false;
  Notify wake_;
};

}  // namespace base::sync
