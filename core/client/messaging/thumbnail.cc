/*
 * Decodes the picture bytes under a byte limit, then tries each target size from largest to
 * smallest, resampling and encoding to JPEG until one result fits the thumbnail byte cap. The
 * returned width and height are the decoded picture's. The one-argument overload takes this same
 * path with the full limit.
 */
#include "core/client/messaging/thumbnail.h"

#include <algorithm>
#include <cmath>

#include "core/image/image.h"

namespace client {
namespace {

constexpr int kSizes[] = {360, 240, 160};

}  // namespace

std::optional<Thumbnail> make_thumbnail(std::span<const std::uint8_t> content) {
  return make_thumbnail(content, kMaxDecodeBytes);
}

std::optional<Thumbnail> make_thumbnail(std::span<const std::uint8_t> content,
                                        std::uint64_t max_decode_bytes) {
  image::DecodeOptions options;
  options.limits.max_bytes = std::min(max_decode_bytes, kMaxDecodeBytes);
  auto img = image::decode(content, options);
  if (!img) return std::nullopt;
  for (int n : kSizes) {
    // The smaller ratio fits the longer side to n and keeps the aspect: 1000×500 at n=360 gives
    // 0.36, so 360×180; 100×50 gives 3.6, so small pictures are scaled up to the same 360×180.
    const double ratio = std::min(double(n) / img->w, double(n) / img->h);
    // Clamped to 1, so 4000×2 at n=160 (ratio 0.04, height 0.08 rounding to 0) still gets one row.
    const auto w = std::uint32_t(std::max(1.0, std::round(img->w * ratio)));
    const auto h = std::uint32_t(std::max(1.0, std::round(img->h * ratio)));
    auto jpeg = image::encode_jpeg(image::resample(*img, w, h), w, h, kThumbnailQuality,
                                   image::Chroma::full);
    if (!jpeg || jpeg->size() > kMaxThumbnail) continue;
    return Thumbnail{std::move(*jpeg), img->w, img->h};
  }
  return std::nullopt;
}

}  // namespace client
