// quic::Endpoint: the QUIC side of one datagram socket. It dials out with its default client
// configuration and, given a server configuration, accepts connections. Shared; every member is
// thread-safe. The endpoint keeps running while a connection of it is alive.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/result.h"
#include "net/quic/config.h"
#include "net/quic/connection.h"
#include "net/quic/datagram_socket.h"

namespace quic {

class EndpointImpl;

struct EndpointOptions {
  // Count lost packets for ConnectionStats (costs a qlog pass per packet).
  bool count_lost_packets = false;
};

// A dial under way. Dropping it before the handshake ends closes the half-open connection.
class Connecting {
 public:
  Connecting() = default;
  explicit Connecting(std::shared_ptr<ConnImpl> impl);
  Connecting(Connecting&&) noexcept = default;
  Connecting& operator=(Connecting&&) noexcept;
  ~Connecting();

  // The connection once the handshake is done, or the connection's error. Cancelling it (kind
  // cancelled) closes the half-open connection.
  asio::awaitable<base::Result<std::shared_ptr<Connection>>> established();

 private:
  std::shared_ptr<ConnImpl> impl_;
};

// A connection attempt waiting to be accepted. Dropping it refuses it.
class Incoming {
 public:
  Incoming() = default;
  Incoming(std::shared_ptr<EndpointImpl> ep, std::uint64_t id, udp::endpoint remote);
  Incoming(Incoming&&) noexcept = default;
  Incoming& operator=(Incoming&&) noexcept;
  ~Incoming();

  udp::endpoint remote() const { return remote_; }
  // Runs the handshake; the connection or its error ("handshake-failed" texts).
  asio::awaitable<base::Result<std::shared_ptr<Connection>>> accept();
  // Answers with CONNECTION_REFUSED and forgets the attempt.
  void refuse();

 private:
  std::shared_ptr<EndpointImpl> ep_;
  std::uint64_t id_ = 0;
  udp::endpoint remote_;
};

class Endpoint {
 public:
  // Runs on `ex` (its handlers go through one strand). Without a server configuration the
  // endpoint only dials and drops Initials.
  static std::shared_ptr<Endpoint> create(asio::any_io_executor ex,
                                          std::shared_ptr<DatagramSocket> socket,
                                          std::optional<ServerConfig> server,
                                          EndpointOptions options = {});
  explicit Endpoint(std::shared_ptr<EndpointImpl> impl);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  asio::any_io_executor get_executor() const;
  const std::shared_ptr<DatagramSocket>& socket() const;
  void set_default_client_config(ClientConfig config);
  std::optional<ClientConfig> default_client_config() const;

  // Starts a dial; never suspends. Fails at once with "no default client configuration",
  // "endpoint stopping" or "invalid remote address".
  base::Result<Connecting> connect(const udp::endpoint& remote, std::string_view server_name);
  // The next connection attempt; "endpoint closed" once close() was called.
  asio::awaitable<base::Result<Incoming>> accept();
  // Closes every connection with this code and reason and stops accepting and dialling.
  void close(std::uint64_t code, std::string_view reason);
  // Completes once no connection of this endpoint is left (closing ones included).
  asio::awaitable<void> wait_idle();
  udp::endpoint local_endpoint() const;

  // Connections alive (handshaking, open or closing), and attempts waiting to be accepted.
  std::size_t connection_count() const;
  std::size_t incoming_count() const;

 private:
  std::shared_ptr<EndpointImpl> impl_;
};

}  // namespace quic
