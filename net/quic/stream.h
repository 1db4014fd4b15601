// The two halves of a QUIC stream. A bidirectional stream gives one of each, a unidirectional
// one a single half. Handles are move-only; each keeps its connection alive.
//
// Operations honour Asio's per-operation cancellation (kind cancelled): a cancelled read has
// taken no byte, a cancelled write of at most 1 MiB has queued nothing (larger writes go in
// 1 MiB pieces, and the pieces already queued stay).
// Thread-compatible: one reader per RecvStream, one writer per SendStream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "base/encoding.h"
#include "base/result.h"

namespace quic {

namespace asio = boost::asio;

struct StreamState;
class Connection;

class SendStream {
 public:
  SendStream() = default;
  SendStream(std::shared_ptr<Connection> conn, std::shared_ptr<StreamState> s);
  SendStream(SendStream&&) noexcept = default;
  SendStream& operator=(SendStream&&) noexcept;
  ~SendStream();  // finishes the stream unless finish() or reset() came first

  explicit operator bool() const { return state_ != nullptr; }
  std::int64_t id() const;

  // Completes once every byte sits in the connection's send buffer. Fails with the
  // connection's error, "stream stopped by peer", or after reset().
  asio::awaitable<base::Result<void>> write(std::span<const std::uint8_t> bytes);
  // The end of the stream after the last written byte. Does not wait for the peer.
  asio::awaitable<base::Result<void>> finish();
  // Abandons the stream with an application error code.
  void reset(std::uint64_t code);
  // Higher goes first; equal priorities take turns. Default 0.
  void set_priority(int priority);

 private:
  void release();
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<StreamState> state_;
};

class RecvStream {
 public:
  RecvStream() = default;
  RecvStream(std::shared_ptr<Connection> conn, std::shared_ptr<StreamState> s);
  RecvStream(RecvStream&&) noexcept = default;
  RecvStream& operator=(RecvStream&&) noexcept;
  ~RecvStream();  // stop(0) unless the end was read

  explicit operator bool() const { return state_ != nullptr; }
  std::int64_t id() const;

  // At least one byte when `buf` is not empty, or 0 at the end of the stream. Fails with
  // "stream reset by peer: CODE" or the connection's error.
  asio::awaitable<base::Result<std::size_t>> read_some(std::span<std::uint8_t> buf);
  // Fills `buf`, or returns fewer bytes when the stream ends first.
  asio::awaitable<base::Result<std::size_t>> read_exact(std::span<std::uint8_t> buf);
  // Everything up to the end; "stream too long" past `limit` bytes.
  asio::awaitable<base::Result<base::Bytes>> read_to_end(std::size_t limit);
  // Asks the peer to stop sending, with an application error code.
  void stop(std::uint64_t code);

 private:
  void release();
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<StreamState> state_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

}  // namespace quic
