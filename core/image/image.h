// Pictures in memory: decoding PNG, JPEG, GIF (first frame), WebP (first frame) and BMP to
// 8-bit RGBA, an area-averaging reduction, and JPEG and PNG encoding.
//
// The format is told by the leading bytes. Sizes are checked against the caller's limits
// before any pixel buffer exists, so a small file announcing a huge picture costs nothing.
// Thread-safe: no shared state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace image {

// 8-bit RGBA, rows top to bottom.
struct Image {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  std::vector<std::uint8_t> rgba;
};

enum class Format : std::uint8_t { png, jpeg, gif, webp, bmp };

struct Limits {
  std::uint64_t max_side = UINT32_MAX;  // each side at most this
  std::uint64_t max_bytes = 0;          // width × height × 4 at most this
};

struct DecodeOptions {
  Limits limits;
  // Turn the picture as its EXIF orientation says (JPEG APP1, PNG eXIf, WebP EXIF).
  bool orient = false;
  // Given the full upright sides, the upright sides the caller will reduce the picture to: a
  // JPEG may then decode at 1/2, 1/4 or 1/8 as long as both sides still cover them. Unset
  // decodes at full size.
  std::function<std::pair<std::uint32_t, std::uint32_t>(std::uint32_t, std::uint32_t)> fit;
};

// The format the leading bytes announce, or nothing.
std::optional<Format> sniff(std::span<const std::uint8_t> data);

// Nothing when the data is no picture we decode or exceeds the limits.
std::optional<Image> decode(std::span<const std::uint8_t> data, const DecodeOptions& options);

// RGB (channels 3) or RGBA (channels 4) of `src` at w×h: each output pixel averages the source
// block it covers when shrinking; neighbouring pixels are blended when enlarging.
std::vector<std::uint8_t> resample(const Image& src, std::uint32_t w, std::uint32_t h,
                                   int channels = 3);

enum class Chroma : std::uint8_t { full, half };  // 4:4:4 or 4:2:0

// A baseline JPEG of RGB rows.
std::optional<std::vector<std::uint8_t>> encode_jpeg(std::span<const std::uint8_t> rgb,
                                                     std::uint32_t w, std::uint32_t h,
                                                     int quality, Chroma chroma);
// A PNG of RGBA rows.
std::optional<std::vector<std::uint8_t>> encode_png(std::span<const std::uint8_t> rgba,
                                                    std::uint32_t w, std::uint32_t h);

// Whether any pixel's alpha is below 255.
bool has_alpha(const Image& img);

}  // namespace image
