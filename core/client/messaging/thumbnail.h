// Thumbnails of pictures: decoded from PNG, JPEG, GIF (first frame), WebP or BMP as the
// leading bytes say, fitted into 360, 240 or 160 pixels and encoded as a baseline JPEG of
// quality 72 without chroma subsampling, the first that fits in 49152 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/encoding.h"

namespace client {

inline constexpr std::size_t kMaxThumbnail = 49152;
inline constexpr int kThumbnailQuality = 72;
// Pictures whose width × height × 4 exceeds this are not decoded.
inline constexpr std::uint64_t kMaxDecodeBytes = 536870912;

struct Thumbnail {
  base::Bytes jpeg;
  std::uint32_t w = 0;  // of the decoded picture, not of the thumbnail
  std::uint32_t h = 0;
};

// Nothing when the content is no picture we decode, or no size fits. Never fails otherwise.
std::optional<Thumbnail> make_thumbnail(std::span<const std::uint8_t> content);
// The same under a lower decode limit (never above kMaxDecodeBytes): the fuzzer's, whose every
// input would otherwise be free to decode half a gigabyte at instrumented speed.
std::optional<Thumbnail> make_thumbnail(std::span<const std::uint8_t> content,
                                        std::uint64_t max_decode_bytes);

}  // namespace client
