/*
 * Binds a UDP socket for STUN probes and runs a detached receive loop that offers each received
 * datagram to the pending table, where a waiting probe's slot takes its answer. Probes enter a
 * slot with enter_pending before sending through send_to and take it out with remove_pending; the
 * mutex guards the table between those calls and the loop.
 */
#include "net/internet/udp_port.h"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace internet {

base::Result<std::shared_ptr<UdpPort>> UdpPort::bind(asio::any_io_executor ex, const stun::Endpoint& local) {
  asio::ip::udp::socket s(ex);
  boost::system::error_code ec;
  s.open(local.protocol(), ec);
  if (!ec) s.bind(local, ec);
  if (ec) return base::fail(base::Error("enlazar " + ec.message(), base::ErrorKind::io));
  auto port = std::shared_ptr<UdpPort>(new UdpPort(std::move(s)));
  // Spawned only once the shared_ptr owns the port, because receive_loop calls weak_from_this,
  // which is empty for an object not yet owned by a shared_ptr.
  asio::co_spawn(ex, port->receive_loop(), asio::detached);
  return port;
}

UdpPort::~UdpPort() = default;

stun::Endpoint UdpPort::local_endpoint() const {
  boost::system::error_code ec;
  return socket_.local_endpoint(ec);
}

void UdpPort::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void UdpPort::enter_pending(const stun::TxId& id, std::shared_ptr<stun::ReplySlot> slot) {
  std::lock_guard lock(mutex_);
  pending_.enter(id, std::move(slot));
}

void UdpPort::remove_pending(const stun::TxId& id, const stun::ReplySlot* slot) {
  std::lock_guard lock(mutex_);
  pending_.remove(id, slot);
}

asio::awaitable<base::Result<void>> UdpPort::send_to(const stun::Endpoint& to, std::span<const std::uint8_t> bytes) {
  auto [ec, n] = co_await socket_.async_send_to(asio::buffer(bytes.data(), bytes.size()), to,
                                                asio::as_tuple(asio::use_awaitable));
  if (ec) co_return base::fail(base::Error(ec.message(), base::ErrorKind::io));
  co_return base::Result<void>{};
}

asio::awaitable<void> UdpPort::receive_loop() {
  // The loop holds a weak reference only, so dropping the port ends it (the socket closes).
  std::weak_ptr<UdpPort> weak = weak_from_this();
  std::array<std::uint8_t, 2048> buf{};
  for (;;) {
    auto self = weak.lock();
    if (!self) co_return;
    stun::Endpoint from;
    auto& sock = self->socket_;
    // The strong reference is released before the wait, so a pending receive does not keep the
    // port alive.
    self.reset();
    auto [ec, n] = co_await sock.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    // An aborted receive or a closed socket ends the loop; any other receive error is skipped
    // after the port is found alive.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    self = weak.lock();
    if (!self) co_return;
    if (ec) continue;
    std::lock_guard lock(self->mutex_);
    // Under the mutex, because probes enter and remove slots from outside this loop; only the n
    // bytes received are offered.
    self->pending_.offer(std::span<const std::uint8_t>(buf.data(), n));
  }
}

}  // namespace internet
