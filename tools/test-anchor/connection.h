// What the anchor needs of a transport: a connection from one device, carrying bidirectional
// byte streams the device opens. The QUIC server endpoint provides it in the program; an
// in-memory pair provides it in unit tests.
//
// Every awaitable completes on the anchor's io_context thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace test_anchor {

namespace asio = boost::asio;

class Stream {
 public:
  virtual ~Stream() = default;
  virtual std::int64_t id() const = 0;
  // Up to buf.size() bytes, at least one; 0 once the peer finished its direction. A reset by
  // the peer or the end of the connection is an error.
  virtual asio::awaitable<base::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) = 0;
  // Queues every byte, in order after earlier writes.
  virtual asio::awaitable<base::Result<void>> write_all(std::span<const std::uint8_t> buf) = 0;
  // Ends the anchor's direction after the bytes written.
  virtual asio::awaitable<base::Result<void>> finish() = 0;
};

// How a connection ended. `by` is "peer" (the device closed it; code and reason are its
// application close code and reason, verbatim), "anchor" (closed from here) or "idle".
struct CloseInfo {
  std::string by;
  std::uint64_t code = 0;
  std::string reason;
};

class Connection {
 public:
  virtual ~Connection() = default;
  // The device key: the Ed25519 key of the certificate the device presented, lower-case hex.
  virtual std::string peer_key() const = 0;
  virtual std::string peer_address() const = 0;
  // The next bidirectional stream the device opened; nullptr once the connection has ended,
  // after which close_info() says how.
  virtual asio::awaitable<std::shared_ptr<Stream>> accept_stream() = 0;
  virtual CloseInfo close_info() const = 0;
  // 32 bytes of TLS keying material (RFC 8446, 7.5).
  virtual base::Result<std::array<std::uint8_t, 32>> export_keying_material(
      std::string_view label, std::span<const std::uint8_t> context) = 0;
  // Closes with an application error code and reason.
  virtual void close(std::uint64_t code, std::string_view reason) = 0;
  // Goes silent: sends nothing more, not even a close, and ignores what arrives, so the device
  // meets its idle timeout. The connection then ends "idle".
  virtual void vanish() = 0;
};

}  // namespace test_anchor
