// The one picture form inside the call engine, packed I420, and the operations that make it:
// scaling a camera picture to the call's size with a centred crop, and repacking NV12 or
// strided I420 from cameras and decoders. Values are copied as they are: no range or colour
// space conversion happens here. Pure computations on the calling thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"

namespace call::yuv {

// Y (width × height), then U and V ((width/2) × (height/2) each), no row padding. The
// operations below always give even sizes and exactly that many bytes.
struct TilePicture {
  std::vector<std::uint8_t> bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Brings `picture` to `width` × `height` (each below 3 raised to 2, else made even), cropping
// the largest centred part with the target's aspect ratio, bilinear with centred samples. A
// picture already at that size is returned as it is. A picture below 2 × 2 or shorter than
// its planes (chroma ⌈w/2⌉ × ⌈h/2⌉) cannot be read: it gives a black picture of the target
// size and a warning in the log.
TilePicture scale_i420(TilePicture picture, std::uint32_t width, std::uint32_t height);

// Scales the crop (x0, y0, sw × sh) of one 8-bit plane into `dst`, rows of dw bytes: a copy
// when the sizes agree, else bilinear with centred samples in 16.16 fixed point. Fails with
// "plano incompleto", writing nothing, when the crop is empty or reaches past `src` or `dst`
// is shorter than dw × dh.
base::Result<void> scale_plane(std::span<const std::uint8_t> src, std::uint32_t stride,
                               std::uint32_t x0, std::uint32_t y0, std::uint32_t sw,
                               std::uint32_t sh, std::span<std::uint8_t> dst, std::uint32_t dw,
                               std::uint32_t dh);

// NV12 (a Y plane and an interleaved U, V plane, each at its stride) of width × height into a
// picture of the even size below it; a last odd column or row is dropped. Fails with
// "plano incompleto" when a plane is shorter than that geometry reads or a stride is below
// the width.
base::Result<TilePicture> nv12_to_i420(std::span<const std::uint8_t> y, std::uint32_t y_stride,
                                       std::span<const std::uint8_t> uv, std::uint32_t uv_stride,
                                       std::uint32_t width, std::uint32_t height);

// Three strided planes into a packed picture, cropped to even as above; the same failure.
base::Result<TilePicture> pack_i420(std::span<const std::uint8_t> y, std::span<const std::uint8_t> u,
                                    std::span<const std::uint8_t> v, std::uint32_t y_stride,
                                    std::uint32_t u_stride, std::uint32_t v_stride,
                                    std::uint32_t width, std::uint32_t height);

// The test camera's picture at capture time `t_us` (microseconds since 1970): a scrolling
// luma ramp, a chroma ramp, a disc turning once every 4 s, a dark band holding the low 48 bits
// of the time in milliseconds as a strip of cells (most significant first, bright = 1), and the
// UTC time of day as "HH:MM:SS.mmm". Drawn at max(width, 64) × max(height, 36), made even.
TilePicture test_pattern(std::uint32_t width, std::uint32_t height, std::uint64_t t_us);
// The background's luma row before its vertical ramp, and its V row; both scroll with `ms`.
std::uint8_t luma_ramp(std::uint32_t x, std::uint64_t ms, std::uint32_t width);
std::uint8_t chroma_ramp(std::uint32_t x, std::uint64_t ms, std::uint32_t width);

}  // namespace call::yuv
