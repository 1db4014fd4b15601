// Fuzzes the frame reader over an in-memory stream: the first byte picks how many bytes each
// read delivers, the rest is the stream. Frames are read until the clean end or the first
// error; nothing may crash, hang or read past the stream.
#include <cstdint>
#include <cstdlib>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/wire/frame.h"
#include "core/wire/memory_stream.h"

namespace {

namespace asio = boost::asio;

asio::awaitable<void> feed(wire::SendStream& out, std::span<const std::uint8_t> bytes) {
  if (co_await out.write_all(std::as_bytes(bytes))) (void)co_await out.finish();
}

asio::awaitable<void> drain(wire::MemoryPipe& in, bool& ended) {
  for (;;) {
    auto m = co_await wire::read_server_frame(in);
    if (!m || !*m) break;
    (void)(*m)->debug_text();
  }
  ended = true;
  // A reader that stopped at an error abandons the stream; the reset frees a waiting writer.
  in.reset(0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  // One context for every input: making its reactor costs more syscalls than a run.
  static asio::io_context io;
  io.restart();
  wire::MemoryDuplex duplex(io.get_executor(), {.capacity = 512, .chunk = chunk});
  bool ended = false;
  asio::co_spawn(io, feed(duplex.a_send(), {data + 1, size - 1}), asio::detached);
  asio::co_spawn(io, drain(duplex.a_to_b(), ended), asio::detached);
  io.run();
  if (!ended) std::abort();
  return 0;
}
