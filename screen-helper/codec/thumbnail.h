// JPEG thumbnails of monitors for the `list` sub-command. Each output pixel is the plain mean of
// a grid of at most seven samples per axis of its box, so a 4K monitor costs 16 samples per
// thumbnail pixel instead of its whole box.
#pragma once

#include <cstdint>
#include <vector>

#include "base/result.h"
#include "screen-helper/codec/codec.h"

namespace codec {

struct Thumbnail {
  std::vector<std::uint8_t> jpeg;  // a baseline JFIF file, RGB
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// `image` in a four-byte layout, shrunk to at most max(`max_width`, 16) columns (never
// enlarged). Fails with "imagen incompleta" for another layout or bytes that end before the
// last pixel, and with libjpeg's text when the encoding fails.
base::Result<Thumbnail> encode_thumbnail(const VideoImage& image, std::uint32_t max_width, std::uint8_t quality);

}  // namespace codec
