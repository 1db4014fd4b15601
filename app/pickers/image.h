// Local picture files for the page: loaded upright under fixed bounds, and encoded as JPEG or,
// when any pixel is not fully opaque, as PNG.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/image/image.h"

namespace pickers {

inline constexpr std::uint64_t kMaxPictureFile = 268435456;  // 256 MiB
inline constexpr std::uint32_t kMaxPictureSide = 24000;
inline constexpr std::uint64_t kMaxPictureBytes = 1073741824;  // decoded, 1 GiB

inline constexpr std::string_view kErrTooLarge = "demasiado grande";
inline constexpr std::string_view kErrUnreadable = "imagen ilegible";

inline constexpr std::string_view kJpegType = "image/jpeg";
inline constexpr std::string_view kPngType = "image/png";

struct Encoded {
  std::vector<std::uint8_t> bytes;
  std::string type;  // kJpegType or kPngType
};

// The upright sides (w, h) a caller will reduce the picture to, from its full upright sides;
// lets a JPEG decode at a coarser DCT scale that still covers them.
using FitTo = std::function<std::pair<std::uint32_t, std::uint32_t>(std::uint32_t, std::uint32_t)>;

// The picture at `path`, upright as its EXIF orientation says. "demasiado grande" past 256 MiB;
// "imagen ilegible" for an unknown or damaged format or one beyond the side and memory bounds;
// the I/O error of reading otherwise.
base::Result<image::Image> load_image(const std::filesystem::path& path, const FitTo& fit = {});

// PNG when any alpha is below 255, else a baseline 4:2:0 JPEG of `quality` (1 to 100).
base::Result<Encoded> encode_image(const image::Image& img, int quality);

}  // namespace pickers
