// quic::Connection: one established QUIC connection, shared by its users. When the last handle
// (Connection or one of its streams) is released, the connection closes with code 0 and no
// reason. Every member is thread-safe; send_datagram, stats and close never wait.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gnutls/gnutls.h>

#include "base/encoding.h"
#include "base/result.h"
#include "net/quic/stream.h"

namespace quic {

namespace asio = boost::asio;
using udp = asio::ip::udp;

class ConnImpl;

// Why a connection ended.
struct CloseInfo {
  enum class Kind {
    application,  // CONNECTION_CLOSE 0x1d: `code` and `reason` are the application's
    transport,    // CONNECTION_CLOSE 0x1c: a QUIC transport error, or a TLS alert 0x100..0x1ff
    timed_out,    // the idle timeout passed
    local,        // closed by this side (close(), the last handle, the endpoint closing)
    endpoint,     // the endpoint was closed
    tls,          // the handshake failed on this side; `reason` holds the text
  };
  Kind kind = Kind::local;
  std::uint64_t code = 0;
  std::string reason;
  bool by_peer = false;

  // The QUIC-layer error text: "closed by peer: 0 (bye)", "timed out", "closed locally", ...
  base::Error error() const;
};

struct ConnectionStats {
  std::chrono::nanoseconds rtt{0};
  std::chrono::nanoseconds min_rtt{0};
  std::uint64_t cwnd = 0;
  std::uint64_t packets_sent = 0;
  // Counted only on endpoints that count losses (EndpointOptions::count_lost_packets).
  std::uint64_t packets_lost = 0;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(std::shared_ptr<ConnImpl> impl);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Wait for the peer's stream credit.
  asio::awaitable<base::Result<BiStream>> open_bi();
  asio::awaitable<base::Result<SendStream>> open_uni();
  // The next stream the peer opened.
  asio::awaitable<base::Result<BiStream>> accept_bi();
  asio::awaitable<base::Result<RecvStream>> accept_uni();

  // Queues an unreliable datagram (oldest dropped past 1 MiB queued). Fails with
  // "datagrams not supported by peer", "datagram too large", or the connection's error.
  base::Result<void> send_datagram(std::span<const std::uint8_t> bytes);
  asio::awaitable<base::Result<base::Bytes>> read_datagram();
  // The largest datagram send_datagram takes now; none when the peer takes none.
  std::optional<std::size_t> max_datagram_size() const;

  void close(std::uint64_t code, std::string_view reason);
  // Goes silent: nothing more is sent, not even a close, and what arrives is ignored, so the
  // peer meets its idle timeout; this side ends it as timed out after its own idle timeout.
  void go_silent();
  // Completes when the connection has ended.
  asio::awaitable<CloseInfo> closed();
  // Why it ended; none while open.
  std::optional<CloseInfo> close_info() const;

  // Raises the peer's concurrent stream limits and the connection receive window; values
  // below the current ones change nothing.
  void raise_limits(std::uint64_t bidi, std::uint64_t uni, std::uint64_t receive_window);

  udp::endpoint remote_address() const;
  // This side's end of the path: the address the peer contacted when the socket can tell (a
  // wildcard bind), else the socket's own.
  udp::endpoint local_address() const;
  std::string alpn() const;
  // The DER certificates the peer presented, end entity first.
  std::vector<base::Bytes> peer_certificates() const;
  gnutls_session_t tls_session() const;
  // RFC 8446 7.5 keying material, 32 bytes.
  base::Result<std::array<std::uint8_t, 32>> export_keying_material(
      std::string_view label, std::span<const std::uint8_t> context) const;
  ConnectionStats stats() const;

  const std::shared_ptr<ConnImpl>& impl() const { return impl_; }

 private:
  std::shared_ptr<ConnImpl> impl_;
};

}  // namespace quic
