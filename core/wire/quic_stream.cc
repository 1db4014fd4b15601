/*
 * Forwards each wire stream call to the QUIC stream half it wraps, viewing std::byte spans as
 * uint8_t spans over the same memory; results and errors pass through unchanged.
 */
#include "core/wire/quic_stream.h"

namespace wire {

namespace {

std::span<std::uint8_t> bytes_of(std::span<std::byte> b) {
  return {reinterpret_cast<std::uint8_t*>(b.data()), b.size()};
}

}  // namespace

boost::asio::awaitable<base::Result<std::size_t>> QuicRecvStream::read_some(
    std::span<std::byte> buf) {
  co_return co_await s_.read_some(bytes_of(buf));
}

boost::asio::awaitable<base::Result<std::size_t>> QuicRecvStream::read_exact(
    std::span<std::byte> buf) {
  co_return co_await s_.read_exact(bytes_of(buf));
}

boost::asio::awaitable<base::Result<void>> QuicSendStream::write_all(
    std::span<const std::byte> buf) {
  // The whole buffer goes to the QUIC stream's write in one call.
  co_return co_await s_.write(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buf.data()), buf.size()));
}

boost::asio::awaitable<base::Result<void>> QuicSendStream::finish() {
  co_return co_await s_.finish();
}

void QuicSendStream::reset(std::uint64_t code) { s_.reset(code); }

}  // namespace wire
