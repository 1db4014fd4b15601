// base::sync::Broadcast<T>: one sender, any number of receivers, a bounded history.
//
// Every receiver sees the values sent after it subscribed, in order. A send while no receiver
// exists is dropped. The sender keeps the newest `capacity` values; a receiver that falls
// further behind reads Lagged{lost} once and then resumes at the oldest value kept. Once the
// sender is gone, a receiver reads what is left and then Closed. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/sync/notify.h"

namespace base::sync {

struct Lagged {
  std::uint64_t lost = 0;
  bool operator==(const Lagged&) const = default;
};
struct Closed {
  bool operator==(const Closed&) const = default;
};

template <class T>
using Received = std::variant<T, Lagged, Closed>;

template <class T>
class Broadcast;

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  ~Receiver();

  // Nothing when no value is waiting and the sender is still there.
  std::optional<Received<T>> try_receive();
  boost::asio::awaitable<Received<T>> receive();

 private:
  friend class Broadcast<T>;
  Receiver(std::shared_ptr<typename Broadcast<T>::State> s, std::uint64_t pos,
           std::shared_ptr<Notify> wake)
      : state_(std::move(s)), pos_(pos), wake_(std::move(wake)) {}
  std::shared_ptr<typename Broadcast<T>::State> state_;
  std::uint64_t pos_ = 0;
  std::shared_ptr<Notify> wake_;
};

template <class T>
class Broadcast {
 public:
  explicit Broadcast(std::size_t capacity) : state_(std::make_shared<State>()) {
    state_->capacity = capacity;
  }
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;
  ~Broadcast() {
    std::vector<std::shared_ptr<Notify>> wake;
    {
      std::lock_guard lock(state_->mu);
      state_->closed = true;
      wake = live_wakes();
    }
    for (auto& w : wake) w->notify();
  }

  // False when no receiver exists (the value is dropped).
  bool send(T value) {
    std::vector<std::shared_ptr<Notify>> wake;
    {
      std::lock_guard lock(state_->mu);
      if (state_->receivers == 0) return false;
      state_->values.push_back(std::move(value));
      ++state_->next;
      if (state_->values.size() > state_->capacity) state_->values.pop_front();
      wake = live_wakes();
    }
    for (auto& w : wake) w->notify();
    return true;
  }

  Receiver<T> subscribe() {
    auto wake = std::make_shared<Notify>();
    std::lock_guard lock(state_->mu);
    ++state_->receivers;
    state_->wakes.push_back(wake);
    return Receiver<T>(state_, state_->next, std::move(wake));
  }

 private:
  friend class Receiver<T>;
  struct State {
    std::mutex mu;
    std::size_t capacity = 0;
    std::deque<T> values;
    std::uint64_t next = 0;  // the number the next sent value gets
    std::size_t receivers = 0;
    bool closed = false;
    std::vector<std::weak_ptr<Notify>> wakes;
    std::uint64_t oldest() const { return next - values.size(); }
  };

  // Called with the lock held; forgets the wake-ups of receivers that are gone.
  std::vector<std::shared_ptr<Notify>> live_wakes() {
    std::vector<std::shared_ptr<Notify>> out;
    auto& w = state_->wakes;
    for (auto it = w.begin(); it != w.end();) {
      if (auto p = it->lock()) {
        out.push_back(std::move(p));
        ++it;
      } else {
        it = w.erase(it);
      }
    }
    return out;
  }

  std::shared_ptr<State> state_;
};

template <class T>
Receiver<T>::~Receiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  --state_->receivers;
  // With no receiver left nothing will read the history; it must not be served to a later one.
  if (state_->receivers == 0) state_->values.clear();
}

template <class T>
std::optional<Received<T>> Receiver<T>::try_receive() {
  std::lock_guard lock(state_->mu);
  const std::uint64_t oldest = state_->oldest();
  if (pos_ < oldest) {
    const std::uint64_t lost = oldest - pos_;
    pos_ = oldest;
    return Received<T>(std::in_place_index<1>, Lagged{lost});
  }
  if (pos_ < state_->next) {
    Received<T> out(std::in_place_index<0>, state_->values[pos_ - oldest]);
    ++pos_;
    return out;
  }
  if (state_->closed) return Received<T>(std::in_place_index<2>, Closed{});
  return std::nullopt;
}

template <class T>
boost::asio::awaitable<Received<T>> Receiver<T>::receive() {
  for (;;) {
    if (auto r = try_receive()) co_return std::move(*r);
    co_await wake_->wait();
  }
}

}  // namespace base::sync
