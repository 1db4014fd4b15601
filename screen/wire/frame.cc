/*
 * Builds and splits the length-prefixed frames of the control stream. frame_of puts the body's
 * size in front as four big-endian bytes, and split_frame reads those four bytes back to find
 * where the first frame's body ends within a buffer.
 */
#include "screen/wire/frame.h"

#include <algorithm>

namespace screen::wire {

base::Result<base::Bytes> frame_of(std::string_view body) {
  // The limit is checked before the buffer is allocated, so an oversized body costs nothing and
  // returns no partial frame.
  if (body.size() > kMaxFrame) return base::fail(base::Error(std::string(kFrameTooLarge)));
  base::Bytes frame(kFrameLengthBytes + body.size());
  // The cast cannot truncate, since the size is at most kMaxFrame (65536) after the check above.
  const auto n = static_cast<std::uint32_t>(body.size());
  // The most significant byte comes first; a 300-byte body gives the prefix 00 00 01 2C.
  frame[0] = static_cast<std::uint8_t>(n >> 24);
  frame[1] = static_cast<std::uint8_t>(n >> 16);
  frame[2] = static_cast<std::uint8_t>(n >> 8);
  frame[3] = static_cast<std::uint8_t>(n);
  std::copy(body.begin(), body.end(), frame.begin() + kFrameLengthBytes);
  return frame;
}

base::Result<std::optional<std::span<const std::uint8_t>>> split_frame(
    std::span<const std::uint8_t> bytes, std::size_t& consumed) {
  using Body = std::optional<std::span<const std::uint8_t>>;
  // Zeroed first, so every early return, the failure included, reports nothing consumed.
  consumed = 0;
  if (bytes.size() < kFrameLengthBytes) return Body();
  const std::uint32_t n = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                          (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
  // Checked as soon as the four length bytes are present, before any body bytes are needed, so a
  // bad length fails even when the buffer is short.
  if (n > kMaxFrame) return base::fail(base::Error(std::string(kFrameTooLarge)));
  // The subtraction cannot wrap, because the check above guarantees at least four bytes.
  if (bytes.size() - kFrameLengthBytes < n) return Body();
  consumed = kFrameLengthBytes + n;
  return Body(bytes.subspan(kFrameLengthBytes, n));
}

}  // namespace screen::wire
