// A UDP socket that carries STUN probes and nothing else: its receive loop hands every answer to
// the pending table. Endpoints that also carry QUIC give their probes the Mux instead.
#pragma once

#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/result.h"
#include "net/stun/probe.h"

namespace internet {

namespace asio = boost::asio;

class UdpPort : public stun::Port, public std::enable_shared_from_this<UdpPort> {
 public:
  // Binds, and starts the receive loop on `ex`; close() ends it.
  static base::Result<std::shared_ptr<UdpPort>> bind(asio::any_io_executor ex, const stun::Endpoint& local);
  ~UdpPort() override;

  stun::Endpoint local_endpoint() const;
  void close();

  void enter_pending(const stun::TxId& id, std::shared_ptr<stun::ReplySlot> slot) override;
  void remove_pending(const stun::TxId& id, const stun::ReplySlot* slot) override;
  asio::awaitable<base::Result<void>> send_to(const stun::Endpoint& to,
                                              std::span<const std::uint8_t> bytes) override;

 private:
  explicit UdpPort(asio::ip::udp::socket s) : socket_(std::move(s)) {}
  asio::awaitable<void> receive_loop();

  asio::ip::udp::socket socket_;
  std::mutex mutex_;
  stun::PendingTable pending_;
};

}  // namespace internet
