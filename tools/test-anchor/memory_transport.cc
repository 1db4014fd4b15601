/*
 * Implements the in-memory transport: each Pipe is a byte queue with a timer its reader parks on,
 * PipeStream joins an incoming and an outgoing Pipe, and MemoryConnection creates two Pipes per
 * stream and queues the anchor's ends for accept_stream. Waiting works by setting a timer to the
 * far future and cancelling it to wake the waiter. as_tuple turns that cancellation into a normal
 * return instead of an exception.
 */
#include "tools/test-anchor/memory_transport.h"

#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/crypto/blake3.h"

namespace test_anchor {

namespace {
constexpr auto kWait = asio::as_tuple(asio::use_awaitable);
}

asio::awaitable<base::Result<std::size_t>> Pipe::read_some(std::span<std::uint8_t> buf) {
  while (data_.empty() && !finished_ && !failed_) {
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(kWait);
  }
  // Buffered bytes are still delivered after a failure, and the error comes only once the queue is
  // empty; a finished, empty pipe returns 0 as end of stream.
  if (failed_ && data_.empty()) co_return base::fail(base::Error("connection closed"));
  std::size_t n = 0;
  while (n < buf.size() && !data_.empty()) {
    buf[n++] = data_.front();
    data_.pop_front();
  }
  co_return n;
}

void Pipe::write(std::span<const std::uint8_t> buf) {
  data_.insert(data_.end(), buf.begin(), buf.end());
  notify();
}
void Pipe::finish() {
  finished_ = true;
  notify();
}
void Pipe::fail() {
  failed_ = true;
  notify();
}

asio::awaitable<base::Result<std::size_t>> PipeStream::read_some(std::span<std::uint8_t> buf) {
  co_return co_await in_->read_some(buf);
}
asio::awaitable<base::Result<void>> PipeStream::write_all(std::span<const std::uint8_t> buf) {
  out_->write(buf);
  co_return base::Result<void>{};
}
asio::awaitable<base::Result<void>> PipeStream::finish() {
  out_->finish();
  co_return base::Result<void>{};
}

MemoryConnection::MemoryConnection(asio::any_io_executor ex, std::string peer_key)
    : ex_(ex), peer_key_(std::move(peer_key)), wake_(ex) {
  randombytes_buf(tls_secret_.data(), tls_secret_.size());
}

std::shared_ptr<Stream> MemoryConnection::open_stream() {
  // The anchor's end reads up and writes down, and the device's end does the reverse, under the
  // same id: 0, 4, 8 and so on.
  auto up = std::make_shared<Pipe>(ex_);    // device -> anchor
  auto down = std::make_shared<Pipe>(ex_);  // anchor -> device
  pipes_.push_back(up);
  pipes_.push_back(down);
  const std::int64_t id = next_id_;
  next_id_ += 4;  // client-initiated bidirectional stream ids, as QUIC numbers them
  pending_.push_back(std::make_shared<PipeStream>(id, up, down));
  wake_.cancel();
  return std::make_shared<PipeStream>(id, down, up);
}

void MemoryConnection::end(CloseInfo info) {
  // Only the first ending counts; later closes or timeouts keep its CloseInfo, and every pipe
  // fails so blocked readers return.
  if (ended_) return;
  ended_ = std::move(info);
  for (auto& p : pipes_) p->fail();
  wake_.cancel();
}

void MemoryConnection::peer_close(std::uint64_t code, std::string reason) {
  // Once the anchor has vanished, a close from the peer is not seen.
  if (!vanished_) end({"peer", code, std::move(reason)});
}

void MemoryConnection::idle_timeout() { end({"idle", 0, ""}); }

asio::awaitable<std::shared_ptr<Stream>> MemoryConnection::accept_stream() {
  while (pending_.empty() && !ended_) {
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(kWait);
  }
  if (ended_) co_return nullptr;
  auto s = pending_.front();
  pending_.pop_front();
  co_return s;
}

base::Result<std::array<std::uint8_t, 32>> MemoryConnection::export_keying_material(
    std::string_view label, std::span<const std::uint8_t> context) {
  // Keyed with a random secret per connection, so the same label and context give the same 32
  // bytes on one connection and different ones on another, as a TLS exporter would.
  auto h = crypto::Blake3::keyed(tls_secret_);
  h.update(label);
  h.update(context);
  return h.finalize();
}

void MemoryConnection::close(std::uint64_t code, std::string_view reason) {
  anchor_close_ = CloseInfo{"anchor", code, std::string(reason)};
  end(*anchor_close_);
}

}  // namespace test_anchor
