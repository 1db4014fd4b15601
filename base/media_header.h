// The media header: the 25 bytes in front of every encoded video frame, in call video streams,
// screen-sharing packets and the media helper's video records.
//
//   seq u64 | capture_us u64 | key u8 | width u32 | height u32    (big-endian, no padding)
//
// The key byte is written 1 or 0; on reading, any non-zero byte means a key frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace base {

inline constexpr std::size_t kMediaHeaderSize = 25;

struct MediaHeader {
  std::uint64_t seq = 0;
  std::uint64_t capture_us = 0;  // microseconds since 1970
  bool key = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const MediaHeader&) const = default;
};

std::array<std::uint8_t, kMediaHeaderSize> write_media_header(const MediaHeader& h);
// Writes into the first 25 bytes of `out`, which must hold at least that many.
void write_media_header(const MediaHeader& h, std::span<std::uint8_t> out);

// The header at the start of `bytes`; none when fewer than 25 bytes are there. Bytes after the
// header are not looked at.
std::optional<MediaHeader> read_media_header(std::span<const std::uint8_t> bytes);

}  // namespace base
