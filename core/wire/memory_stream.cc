/*
 * A bounded in-memory byte pipe. Writers copy into a ring buffer of `capacity` bytes and readers
 * copy out at most `chunk` bytes per read. Both sides suspend on one steady_timer that never
 * expires by itself. Every change of state calls notify(), which cancels the timer so each waiter
 * wakes and checks its loop again. Injected errors, reset and finish are flags checked before any
 * data moves.
 */
#include "core/wire/memory_stream.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wire {

namespace {
base::Error reset_error(std::uint64_t code) {
  return base::Error("flujo reiniciado por el otro extremo (código " + std::to_string(code) + ")");
}
}  // namespace

// The timer's expiry is the largest time point, so only notify() or cancellation ends a wait.
MemoryPipe::MemoryPipe(asio::any_io_executor ex, Options options)
    : options_(options), signal_(ex, asio::steady_timer::time_point::max()) {
  // A zero capacity would leave the ring empty and make its modulo divide by zero; a zero chunk
  // would make reads return 0, which means the end of the stream.
  if (options_.capacity == 0) options_.capacity = 1;
  if (options_.chunk == 0) options_.chunk = 1;
  ring_.resize(options_.capacity);
}

asio::awaitable<bool> MemoryPipe::wait() {
  (void)co_await signal_.async_wait(asio::as_tuple(asio::use_awaitable));
  // A notify() also ends the wait with operation_aborted; only the coroutine's cancellation
  // state tells a cancelled operation from a wake-up.
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() == asio::cancellation_type::none;
}

asio::awaitable<base::Result<std::size_t>> MemoryPipe::read_some(std::span<std::byte> buf) {
  for (;;) {
    if (read_error_) co_return base::fail(*read_error_);
    if (reset_code_) co_return base::fail(reset_error(*reset_code_));
    if (buf.empty()) co_return std::size_t{0};
    if (size_ > 0) {
      std::size_t n = std::min({buf.size(), size_, options_.chunk});
      for (std::size_t done = 0; done < n;) {
        // The copy takes at most two runs because of wrap-around: with capacity 1024, head_ at
        // 1022 and n of 5, it copies 2 bytes, then 3 from the start, leaving head_ at 3.
        const std::size_t run = std::min(n - done, ring_.size() - head_);
        std::memcpy(buf.data() + done, ring_.data() + head_, run);
        head_ = (head_ + run) % ring_.size();
        done += run;
      }
      size_ -= n;
      notify();
      co_return n;
    }
    // Bytes buffered before finish() are still delivered; only an empty finished pipe reads as the
    // end.
    if (finished_) co_return std::size_t{0};
    if (!co_await wait()) co_return base::fail(cancelled_error());
  }
}

asio::awaitable<base::Result<void>> MemoryPipe::write_all(std::span<const std::byte> buf) {
  std::size_t done = 0;
  for (;;) {
    if (write_error_) co_return base::fail(*write_error_);
    if (reset_code_) co_return base::fail(base::Error("flujo reiniciado"));
    if (finished_) co_return base::fail(base::Error("flujo ya terminado"));
    // tail is where the next byte goes. Each run stops at the free space or at the ring's end:
    // head_ 1000 and size_ 20 in 1024 give tail 1020 and a first run of at most 4.
    while (done < buf.size() && size_ < ring_.size()) {
      const std::size_t tail = (head_ + size_) % ring_.size();
      const std::size_t run =
          std::min({buf.size() - done, ring_.size() - size_, ring_.size() - tail});
      std::memcpy(ring_.data() + tail, buf.data() + done, run);
      size_ += run;
      done += run;
      total_written_ += run;
    }
    // Partial progress wakes the reader before this writer waits for space, so a write larger than
    // the capacity goes through in pieces.
    if (done > 0) notify();
    if (done == buf.size()) co_return base::Result<void>{};
    if (!co_await wait()) co_return base::fail(cancelled_error());
  }
}

asio::awaitable<base::Result<void>> MemoryPipe::finish() {
  if (write_error_) co_return base::fail(*write_error_);
  if (reset_code_) co_return base::fail(base::Error("flujo reiniciado"));
  finished_ = true;
  notify();
  co_return base::Result<void>{};
}

void MemoryPipe::reset(std::uint64_t code) {
  if (reset_code_) return;
  // Also after finish(): what the reader has not taken yet is dropped.
  reset_code_ = code;
  size_ = 0;
  notify();
}

void MemoryPipe::fail_reads(base::Error e) {
  read_error_ = std::move(e);
  notify();
}

void MemoryPipe::fail_writes(base::Error e) {
  write_error_ = std::move(e);
  notify();
}

}  // namespace wire
