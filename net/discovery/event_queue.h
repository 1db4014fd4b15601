// The unbounded queue of LanEvent from the browse thread to the asynchronous side.
// push() never blocks; the receiver awaits next() on any executor. Thread-safe.
#pragma once

#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/sync/notify.h"
#include "net/discovery/lan_event.h"

namespace lan {

class EventQueue {
 public:
  EventQueue();

  // False when the receiver is gone: the event is dropped.
  bool push(LanEvent ev);
  // No more events will come; a waiting receiver sees the end once the queue is drained.
  void close_sender();
  // The receiver is gone: later pushes fail.
  void close_receiver();

  // An event that is already there, without waiting.
  std::optional<LanEvent> try_next();
  // The next event, or nothing once the sender has closed and every event was taken.
  boost::asio::awaitable<std::optional<LanEvent>> next();

 private:
  void notify();

  std::mutex mu_;
  std::deque<LanEvent> events_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
  // Holds at most one wake-up: a push while nobody waits leaves it for the next wait, and
  // more pushes before that wait need no second one. Completes on the waiter's own executor,
  // and a cancelled wait (a receiver racing next() against a timer) leaves it working.
  base::sync::Notify wake_;
};

}  // namespace lan
