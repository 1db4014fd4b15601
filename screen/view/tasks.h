// The running session's tasks, started by connect() once the host welcomed the viewer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "screen/view/link.h"

namespace screen::view {

// The offset a pong gives, s − (t + now) / 2 rounded toward zero, worked out in 128 bits;
// nothing when it does not fit in 64.
std::optional<std::int64_t> pong_offset(std::uint64_t s, std::uint64_t t, std::uint64_t now);

// Both readers share it: the last to stop closes the event queue.
struct Readers {
  explicit Readers(std::shared_ptr<EventQueue> q) : events(std::move(q)) {}
  std::shared_ptr<EventQueue> events;
  std::atomic<int> left{2};
  void done() {
    if (left.fetch_sub(1) == 1) events->close();
  }
};

asio::awaitable<void> write_control(std::shared_ptr<ControlQueue> control, quic::SendStream out);
asio::awaitable<void> ping_loop(std::shared_ptr<ControlQueue> control);
asio::awaitable<void> read_control(quic::RecvStream in, std::shared_ptr<std::atomic<std::int64_t>> offset,
                                   std::shared_ptr<Readers> readers);
asio::awaitable<void> read_packets(std::shared_ptr<quic::Connection> conn, std::shared_ptr<Readers> readers);

}  // namespace screen::view
