/*
 * Serialises a MediaHeader into its fixed 25-byte big-endian layout and reads it back, with field
 * offsets 0, 8, 16, 17 and 21.
 */
#include "base/media_header.h"

#include <cassert>

namespace base {

namespace {

// Writes the most significant byte first: width 1280 (0x500) as u32 becomes 00 00 05 00.
template <class T>
void put_be(std::uint8_t* at, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    at[i] = static_cast<std::uint8_t>(v >> (8 * (sizeof(T) - 1 - i)));
  }
}

template <class T>
T get_be(const std::uint8_t* at) {
  T v = 0;
  // Shifts each byte in from the low end; T is unsigned, so the bits shifted out at the top are
  // dropped.
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | at[i]);
  return v;
}

}  // namespace

void write_media_header(const MediaHeader& h, std::span<std::uint8_t> out) {
  assert(out.size() >= kMediaHeaderSize);
  std::uint8_t* p = out.data();
  put_be<std::uint64_t>(p, h.seq);
  put_be<std::uint64_t>(p + 8, h.capture_us);
  p[16] = h.key ? 1 : 0;
  put_be<std::uint32_t>(p + 17, h.width);
  put_be<std::uint32_t>(p + 21, h.height);
}

std::array<std::uint8_t, kMediaHeaderSize> write_media_header(const MediaHeader& h) {
  std::array<std::uint8_t, kMediaHeaderSize> out;
  write_media_header(h, out);
  return out;
}

std::optional<MediaHeader> read_media_header(std::span<const std::uint8_t> bytes) {
  // Shorter input gives no header instead of reading past its end.
  if (bytes.size() < kMediaHeaderSize) return std::nullopt;
  const std::uint8_t* p = bytes.data();
  MediaHeader h;
  h.seq = get_be<std::uint64_t>(p);
  h.capture_us = get_be<std::uint64_t>(p + 8);
  h.key = p[16] != 0;
  h.width = get_be<std::uint32_t>(p + 17);
  h.height = get_be<std::uint32_t>(p + 21);
  return h;
}

}  // namespace base
