/*
 * Reads and writes length-prefixed frames over a Stream. read_exact loops read_some until a buffer
 * is full or the peer finishes. read_frame uses it for the 4-byte length, then the body, and sorts
 * the outcome into frame, clean end, too big or broken. encode_frame and write_frame produce the
 * matching big-endian prefix.
 */
#include "tools/test-anchor/frames.h"

#include <array>

namespace test_anchor {

// Returns the byte count rather than failing on a short read, so callers can tell an end before
// any byte (0) from an end partway through. A read error is passed on unchanged.
asio::awaitable<base::Result<std::size_t>> read_exact(Stream& s, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await s.read_some(buf.subspan(got));
    if (!n) co_return base::fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  co_return got;
}

asio::awaitable<FrameRead> read_frame(Stream& s) {
  std::array<std::uint8_t, 4> len{};
  auto n = co_await read_exact(s, len);
  if (!n) co_return FrameRead{FrameRead::broken, {}, n.error().display()};
  // No length bytes at all is a clean end at a boundary; 1 to 3 bytes is an end inside the length.
  if (*n == 0) co_return FrameRead{FrameRead::end, {}, {}};
  if (*n < 4) co_return FrameRead{FrameRead::broken, {}, "stream ended inside a frame length"};
  // Big-endian: bytes 00 00 01 00 give 256.
  const std::uint32_t size = (std::uint32_t{len[0]} << 24) | (std::uint32_t{len[1]} << 16) |
                             (std::uint32_t{len[2]} << 8) | len[3];
  // Checked before the body is allocated, so a declared length cannot make the anchor allocate
  // more than 8 MiB. The body stays unread.
  if (size > kMaxFrame)
    co_return FrameRead{FrameRead::too_big, {}, "frame too big (" + std::to_string(size) + ")"};
  std::string body(size, '\0');
  auto b = co_await read_exact(
      s, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(body.data()), body.size()));
  if (!b) co_return FrameRead{FrameRead::broken, {}, b.error().display()};
  if (*b < size) co_return FrameRead{FrameRead::broken, {}, "stream ended inside a frame"};
  co_return FrameRead{FrameRead::frame, std::move(body), {}};
}

// The prefix is the body length, most significant byte first: a 2-byte body gets 00 00 00 02.
std::string encode_frame(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out;
  out.reserve(body.size() + 4);
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out += body;
  return out;
}

asio::awaitable<base::Result<void>> write_frame(Stream& s, std::string_view body) {
  const std::string f = encode_frame(body);
  co_return co_await s.write_all(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(f.data()), f.size()));
}

}  // namespace test_anchor
