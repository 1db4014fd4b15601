// MemoryDuplex: two connected stream ends in memory, on one executor, for tests and fuzz
// targets. Each direction is a MemoryPipe with a bounded buffer: a writer suspends while the
// buffer is full until the reader drains it, so memory stays bounded however much is sent.
//
// A pipe can deliver its bytes in chunks of at most `chunk` bytes per read (1 shows every
// boundary), finish, be reset by its writer (the reader then fails at once; undelivered bytes
// are dropped) and fail on demand (fail_reads, fail_writes) to stand for a lost connection.
// Cancellation: a waiting read or write completes with wire::cancelled_error() when the
// awaiting coroutine's cancellation slot fires.
// Thread-compatible: everything runs on the one executor given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/error.h"
#include "core/wire/stream.h"

namespace wire {

class MemoryPipe : public RecvStream, public SendStream {
 public:
  struct Options {
    std::size_t capacity = 64 * 1024;  // bytes buffered before a writer waits
    std::size_t chunk = std::numeric_limits<std::size_t>::max();  // most bytes per read
  };

  MemoryPipe(asio::any_io_executor ex, Options options);

  asio::awaitable<base::Result<std::size_t>> read_some(std::span<std::byte> buf) override;
  asio::awaitable<base::Result<void>> write_all(std::span<const std::byte> buf) override;
  asio::awaitable<base::Result<void>> finish() override;
  void reset(std::uint64_t code) override;

  void set_chunk(std::size_t chunk) { options_.chunk = chunk == 0 ? 1 : chunk; }
  // From now on every read, or every write, fails with `e`.
  void fail_reads(base::Error e);
  void fail_writes(base::Error e);

  bool finished() const { return finished_; }
  std::optional<std::uint64_t> reset_code() const { return reset_code_; }
  std::size_t buffered() const { return size_; }
  std::uint64_t total_written() const { return total_written_; }

 private:
  // Suspends until notify() or cancellation; false when cancelled.
  asio::awaitable<bool> wait();
  void notify() { signal_.cancel(); }

  Options options_;
  asio::steady_timer signal_;
  std::vector<std::byte> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  bool finished_ = false;
  std::optional<std::uint64_t> reset_code_;
  std::optional<base::Error> read_error_;
  std::optional<base::Error> write_error_;
  std::uint64_t total_written_ = 0;
};

// End A writes into a_to_b, which end B reads; end B writes into b_to_a.
class MemoryDuplex {
 public:
  explicit MemoryDuplex(asio::any_io_executor ex, MemoryPipe::Options options = {})
      : a_to_b_(ex, options), b_to_a_(ex, options) {}

  SendStream& a_send() { return a_to_b_; }
  RecvStream& a_recv() { return b_to_a_; }
  SendStream& b_send() { return b_to_a_; }
  RecvStream& b_recv() { return a_to_b_; }

  MemoryPipe& a_to_b() { return a_to_b_; }
  MemoryPipe& b_to_a() { return b_to_a_; }

 private:
  MemoryPipe a_to_b_;
  MemoryPipe b_to_a_;
};

}  // namespace wire
