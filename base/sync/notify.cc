/*
 * Each parked wait gets an id and joins a FIFO list; notify() completes the front waiter or leaves
 * the one permit, and a cancellation removes its waiter by id. Completions run outside the lock.
 */
#include "base/sync/notify.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace base::sync {

// Held through shared_ptr so a cancellation handler holding a weak_ptr does nothing once the
// Notify is gone.
struct Notify::State {
  struct Waiter {
    std::uint64_t id;
    std::unique_ptr<Waiting> w;
  };
  std::mutex mu;
  bool permit = false;
  std::uint64_t next_id = 1;
  std::list<Waiter> waiters;

  // If notify() already took this waiter, no id matches and it is not completed twice.
  void cancel(std::uint64_t id) {
    std::unique_ptr<Waiting> w;
    {
      std::lock_guard lock(mu);
      for (auto it = waiters.begin(); it != waiters.end(); ++it) {
        if (it->id != id) continue;
        w = std::move(it->w);
        waiters.erase(it);
        break;
      }
    }
    if (w) std::move(*w).complete(asio::error::operation_aborted);
  }
};

Notify::Notify() : st_(std::make_shared<State>()) {}

// Parked waits are completed as cancelled so no handler is left behind.
Notify::~Notify() { cancel_all(); }

void Notify::cancel_all() {
  std::list<State::Waiter> left;
  {
    std::lock_guard lock(st_->mu);
    left.swap(st_->waiters);
  }
  for (auto& w : left) std::move(*w.w).complete(asio::error::operation_aborted);
}

void Notify::notify() {
  std::unique_ptr<Waiting> w;
  {
    std::lock_guard lock(st_->mu);
    if (st_->waiters.empty()) {
      st_->permit = true;
      return;
    }
    w = std::move(st_->waiters.front().w);
    st_->waiters.pop_front();
  }
  std::move(*w).complete({});
}

bool Notify::try_wait() {
  std::lock_guard lock(st_->mu);
  return std::exchange(st_->permit, false);
}

void Notify::start(asio::cancellation_slot slot, std::unique_ptr<Waiting> w) {
  std::unique_lock lock(st_->mu);
  // A waiting permit completes the wait at once, still posted to the waiter's executor.
  if (std::exchange(st_->permit, false)) {
    lock.unlock();
    std::move(*w).complete({});
    return;
  }
  const auto id = st_->next_id++;
  if (slot.is_connected()) {
    slot.assign([w = std::weak_ptr<State>(st_), id](asio::cancellation_type) {
      if (auto s = w.lock()) s->cancel(id);
    });
  }
  st_->waiters.push_back({id, std::move(w)});
}

asio::awaitable<void> Notify::wait() { co_await async_wait(asio::use_awaitable); }

asio::awaitable<bool> Notify::wait_or_cancelled() {
  // as_tuple yields the error code instead of throwing operation_aborted.
  auto [ec] = co_await async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

}  // namespace base::sync
