// The size a shared screen is encoded at, and the resampling of each picture to it.
// Pictures are four bytes a pixel; each byte is interpolated alike, so the channel order does
// not matter here. Pure computations on the calling thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"

namespace scale {

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// A picture of four-byte pixels; pixel (x, y) starts at byte y × stride + 4x.
struct Picture {
  std::span<const std::uint8_t> bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
};

// Fits the source into the maximum keeping its aspect ratio; only a source beyond the maximum
// is scaled, and the result is never below 2 and always even (an odd side that fits loses its
// last pixel). Never enlarges.
Size fit_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width,
              std::uint32_t max_height);

// Resamples `picture` to width × height into `out` (reused from call to call: it ends holding
// exactly width × 4 × height bytes, rows packed). An exact 2:1 reduction takes the 2 × 2 mean,
// every other ratio fixed-point bilinear sampling. Fails with "imagen incompleta" for a
// picture that is empty or whose bytes end before its last pixel; a zero target gives an empty
// `out`.
base::Result<void> resize(const Picture& picture, std::uint32_t width, std::uint32_t height,
                          std::vector<std::uint8_t>& out);

}  // namespace scale
