// The outgoing datagram queue of one relayed connection: the Mux pushes (channel, bytes) items
// without waiting, the relay connection's forwarder takes them out in order. Bounded; a full
// queue refuses. The queue closes when the last RelaySender copy is released; the receiver then
// drains what is left and sees the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/encoding.h"

namespace mux {

namespace asio = boost::asio;

inline constexpr std::size_t kRelayQueueItems = 512;

struct RelayItem {
  std::uint64_t channel = 0;
  base::Bytes bytes;
};

struct RelayQueueState;
struct RelaySenderToken;

class RelaySender {
 public:
  RelaySender() = default;
  // False when the queue is full or its receiver is gone; the item is dropped then.
  bool try_push(RelayItem item) const;
  bool is_closed() const;
  explicit operator bool() const { return token_ != nullptr; }

 private:
  friend std::pair<RelaySender, class RelayReceiver> relay_queue(asio::any_io_executor,
                                                                 std::size_t);
  std::shared_ptr<RelaySenderToken> token_;
};

class RelayReceiver {
 public:
  RelayReceiver() = default;
  ~RelayReceiver();  // later pushes fail
  RelayReceiver(RelayReceiver&&) noexcept = default;
  RelayReceiver& operator=(RelayReceiver&&) noexcept = default;

  // The next item, or none once every sender is gone and the queue is empty. Honours
  // per-operation cancellation (then none, and nothing was taken).
  asio::awaitable<std::optional<RelayItem>> receive();
  std::optional<RelayItem> try_receive();

 private:
  friend std::pair<RelaySender, RelayReceiver> relay_queue(asio::any_io_executor, std::size_t);
  std::shared_ptr<RelayQueueState> state_;
};

std::pair<RelaySender, RelayReceiver> relay_queue(asio::any_io_executor ex,
                                                  std::size_t capacity = kRelayQueueItems);

}  // namespace mux
