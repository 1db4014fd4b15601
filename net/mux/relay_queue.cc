/*
 * Implements the bounded relay queue as one mutex-guarded RelayQueueState shared by a single
 * RelayReceiver and a single RelaySenderToken, which every RelaySender copy holds through a
 * shared_ptr. Pushes append under the lock and then wake the receiver through the Notifier. When
 * the last sender copy goes, the token's destructor sets senders_gone and wakes the receiver. When
 * the receiver goes, it sets receiver_gone and clears the items, so later pushes fail. The
 * receiver reports the end only once the deque is empty, so items pushed before the last sender
 * left are still delivered.
 */
#include "net/mux/relay_queue.h"

#include <deque>
#include <mutex>

#include "net/quic/notifier.h"

namespace mux {

// Every field is read and written under mu, except wake, which is notified after the lock is
// released so a woken receiver does not block on the mutex at once.
struct RelayQueueState {
  RelayQueueState(asio::any_io_executor ex, std::size_t cap) : capacity(cap), wake(ex) {}
  std::mutex mu;
  std::deque<RelayItem> items;
  std::size_t capacity;
  bool senders_gone = false;
  bool receiver_gone = false;
  quic::Notifier wake;
};

// Shared by every copy of one RelaySender; its end closes the queue.
struct RelaySenderToken {
  std::shared_ptr<RelayQueueState> q;
  RelaySenderToken() = default;
  RelaySenderToken(const RelaySenderToken&) = delete;
  RelaySenderToken& operator=(const RelaySenderToken&) = delete;
  // A token from relay_queue always has q; the guard covers a default-constructed token.
  ~RelaySenderToken() {
    if (!q) return;
    {
      std::lock_guard lock(q->mu);
      q->senders_gone = true;
    }
    q->wake.notify();
  }
};

std::pair<RelaySender, RelayReceiver> relay_queue(asio::any_io_executor ex,
                                                  std::size_t capacity) {
  auto q = std::make_shared<RelayQueueState>(ex, capacity);
  RelaySender s;
  s.token_ = std::make_shared<RelaySenderToken>();
  s.token_->q = q;
  RelayReceiver r;
  r.state_ = q;
  return {std::move(s), std::move(r)};
}

// A default-constructed sender has no token and refuses every push. With the default capacity of
// 512, the 513th push into an undrained queue returns false and the item is lost.
bool RelaySender::try_push(RelayItem item) const {
  if (!token_) return false;
  auto& q = *token_->q;
  {
    std::lock_guard lock(q.mu);
    if (q.receiver_gone || q.items.size() >= q.capacity) return false;
    q.items.push_back(std::move(item));
  }
  q.wake.notify();
  return true;
}

bool RelaySender::is_closed() const {
  if (!token_) return true;
  std::lock_guard lock(token_->q->mu);
  return token_->q->receiver_gone;
}

// Clearing here frees queued payloads at once instead of keeping them until the last sender is
// released.
RelayReceiver::~RelayReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->receiver_gone = true;
  state_->items.clear();
}

std::optional<RelayItem> RelayReceiver::try_receive() {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  if (state_->items.empty()) return std::nullopt;
  RelayItem item = std::move(state_->items.front());
  state_->items.pop_front();
  return item;
}

// Each pass re-checks the deque under the lock, because a wake-up can come from the token's
// destructor or from a push another taker has already consumed. A false result from wake.wait()
// ends the receive with nothing, and nothing is taken from the queue.
asio::awaitable<std::optional<RelayItem>> RelayReceiver::receive() {
  if (!state_) co_return std::nullopt;
  for (;;) {
    {
      std::lock_guard lock(state_->mu);
      if (!state_->items.empty()) {
        RelayItem item = std::move(state_->items.front());
        state_->items.pop_front();
        co_return item;
      }
      if (state_->senders_gone) co_return std::nullopt;
    }
    if (!co_await state_->wake.wait()) co_return std::nullopt;
  }
}

}  // namespace mux
