// The byte streams the anchor protocol runs over: one direction of a QUIC stream in the product,
// one end of an in-memory duplex in tests. Frames, blob exchanges and the session are written
// against these two classes only, so the transport underneath can change without touching them.
//
// Every operation is an awaitable completing on the caller's executor. Each honours Asio's
// per-operation cancellation (a cancellation slot bound to the awaiting coroutine, e.g. by an
// `||` with a timer): a cancelled operation completes with an error of kind
// base::ErrorKind::cancelled. A read that fails or is cancelled may have consumed part of a
// frame, so callers abandon the stream afterwards; nothing re-synchronises a byte stream.
//
// Thread-compatible: one reader per RecvStream and one writer per SendStream at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/result.h"

namespace wire {

namespace asio = boost::asio;

// The error a cancelled stream operation completes with.
inline base::Error cancelled_error() {
  return base::Error("Operation canceled", base::ErrorKind::cancelled);
}
inline bool is_cancelled(const base::Error& e) { return e.kind() == base::ErrorKind::cancelled; }

class RecvStream {
 public:
  virtual ~RecvStream() = default;

  // Up to buf.size() bytes (at least one when buf is not empty) as soon as any are there;
  // 0 once the peer finished the stream and every byte was read. A reset by the peer is an error.
  virtual asio::awaitable<base::Result<std::size_t>> read_some(std::span<std::byte> buf) = 0;

  // Fills buf completely and returns buf.size(), or returns k < buf.size() when the stream
  // finished after k more bytes. The default loops over read_some.
  virtual asio::awaitable<base::Result<std::size_t>> read_exact(std::span<std::byte> buf) {
    std::size_t got = 0;
    while (got < buf.size()) {
      auto n = co_await read_some(buf.subspan(got));
      if (!n) co_return base::fail(std::move(n).error());
      if (*n == 0) break;
      got += *n;
    }
    co_return got;
  }
};

class SendStream {
 public:
  virtual ~SendStream() = default;

  // Queues every byte of buf, in order, after those of earlier writes; waits while the stream
  // has no room. A frame is written with one call, so writers taking turns never interleave.
  virtual asio::awaitable<base::Result<void>> write_all(std::span<const std::byte> buf) = 0;

  // No more bytes: the peer reads the end after the last written byte.
  virtual asio::awaitable<base::Result<void>> finish() = 0;

  // Abandons the stream at once with an application error code; bytes not yet delivered may be
  // lost and the peer's reads fail. Used instead of finish() when what was sent is incomplete.
  virtual void reset(std::uint64_t code) = 0;
};

}  // namespace wire
