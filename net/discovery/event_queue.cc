/*
 * Hands LanEvent values from a producer thread to a coroutine. push() appends under mu_ and then
 * signals wake_. next() drains the queue under the same lock and suspends on wake_ only while the
 * queue is empty and the sender is still open.
 */
#include "net/discovery/event_queue.h"

namespace lan {

EventQueue::EventQueue() = default;

void EventQueue::notify() { wake_.notify(); }

bool EventQueue::push(LanEvent ev) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (receiver_closed_) return false;
    events_.push_back(std::move(ev));
  }
  notify();
  return true;
}

void EventQueue::close_sender() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    sender_closed_ = true;
  }
  notify();
}

void EventQueue::close_receiver() {
  std::lock_guard<std::mutex> lock(mu_);
  receiver_closed_ = true;
  events_.clear();
}

std::optional<LanEvent> EventQueue::try_next() {
  std::lock_guard<std::mutex> lock(mu_);
  if (events_.empty()) return std::nullopt;
  LanEvent ev = std::move(events_.front());
  events_.pop_front();
  return ev;
}

boost::asio::awaitable<std::optional<LanEvent>> EventQueue::next() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!events_.empty()) {
        LanEvent ev = std::move(events_.front());
        events_.pop_front();
        co_return ev;
      }
      if (sender_closed_) co_return std::nullopt;
    }
    // The wait runs outside the lock. A wake-up may find the queue already emptied by try_next(),
    // so the loop checks again.
    co_await wake_.wait();
  }
}

}  // namespace lan
