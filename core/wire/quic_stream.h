// QUIC stream halves as the byte streams of the anchor protocol.
#pragma once

#include <memory>

#include "core/wire/stream.h"
#include "net/quic/stream.h"

namespace wire {

// Owns its QUIC receive half, and read_exact forwards to the QUIC stream's own read_exact. quic()
// exposes the wrapped stream for calls that the wire interface lacks.
class QuicRecvStream final : public wire::RecvStream {
 public:
  explicit QuicRecvStream(quic::RecvStream s) : s_(std::move(s)) {}
  boost::asio::awaitable<base::Result<std::size_t>> read_some(std::span<std::byte> buf) override;
  boost::asio::awaitable<base::Result<std::size_t>> read_exact(std::span<std::byte> buf) override;
  quic::RecvStream& quic() { return s_; }

 private:
  quic::RecvStream s_;
};

// Owns its QUIC send half; reset passes its code straight to the QUIC stream.
class QuicSendStream final : public wire::SendStream {
 public:
  explicit QuicSendStream(quic::SendStream s) : s_(std::move(s)) {}
  boost::asio::awaitable<base::Result<void>> write_all(std::span<const std::byte> buf) override;
  boost::asio::awaitable<base::Result<void>> finish() override;
  void reset(std::uint64_t code) override;
  quic::SendStream& quic() { return s_; }

 private:
  quic::SendStream s_;
};

}  // namespace wire
