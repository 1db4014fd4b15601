// The session's slot types over real QUIC: the client's cached endpoint and the live
// connection, with the QUIC objects underneath for opening streams.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "base/result.h"
#include "core/client/client.h"
#include "net/quic/connection.h"
#include "net/quic/endpoint.h"

namespace client {

inline constexpr std::string_view kAnchorAlpn = "vokra/1";
inline constexpr auto kAnchorKeepAlive = std::chrono::milliseconds(1500);
inline constexpr auto kAnchorIdle = std::chrono::milliseconds(6000);

class QuicConnection final : public Connection {
 public:
  explicit QuicConnection(std::shared_ptr<quic::Connection> c) : c_(std::move(c)) {}
  void close(std::uint64_t code, std::string_view reason) override { c_->close(code, reason); }
  const std::shared_ptr<quic::Connection>& quic() const { return c_; }

 private:
  std::shared_ptr<quic::Connection> c_;
};

class QuicEndpoint final : public Endpoint {
 public:
  explicit QuicEndpoint(std::shared_ptr<quic::Endpoint> e) : e_(std::move(e)) {}
  void close(std::uint64_t code, std::string_view reason) override { e_->close(code, reason); }
  const std::shared_ptr<quic::Endpoint>& quic() const { return e_; }

 private:
  std::shared_ptr<quic::Endpoint> e_;
};

// The QUIC objects under slot values; null for anything else (test doubles).
std::shared_ptr<quic::Connection> quic_of(const std::shared_ptr<Connection>& c);
std::shared_ptr<quic::Endpoint> quic_of(const std::shared_ptr<Endpoint>& e);

// The client's cached endpoint, created on `ex` when there is none (or it is not a QUIC one):
// bound to 0.0.0.0:0 with the device identity, "vokra/1", keep-alive 1500 ms, idle 6000 ms.
// A new endpoint replaces whatever was stored meanwhile. Fails with transport's errors.
base::Result<std::shared_ptr<quic::Endpoint>> session_endpoint(Client& c,
                                                               boost::asio::any_io_executor ex);

}  // namespace client
