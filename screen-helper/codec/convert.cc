#include "screen-helper/codec/convert.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <system_error>
#include <thread>

namespace codec::convert {
namespace {

constexpr const char* kIncomplete = "imagen incompleta";
constexpr std::uint64_t kParallelPixels = 600000;

bool four_byte(PixelLayout l) { return static_cast<std::uint8_t>(l) <= 3; }

// Pixels are read as 32-bit words (little-endian: byte i at bits 8i), so that the loops
// below load whole vectors instead of gathering bytes. kR and kB are the byte offsets of red
// and blue in a pixel; green is always byte 1.
static_assert(std::endian::native == std::endian::little);
inline std::uint32_t pixel_at(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

template <unsigned kR, unsigned kB>
inline int luma(std::uint32_t p) {
  const int r = (p >> (8 * kR)) & 255, g = (p >> 8) & 255, b = (p >> (8 * kB)) & 255;
  return ((47 * r + 157 * g + 16 * b + 128) >> 8) + 16;
}

template <unsigned kR, unsigned kB>
[[gnu::always_inline]] inline void luma_row(const std::uint8_t* __restrict src, std::uint8_t* __restrict y,
                                            std::size_t w) {
  for (std::size_t x = 0; x < w; ++x) y[x] = static_cast<std::uint8_t>(luma<kR, kB>(pixel_at(src + 4 * x)));
}

template <unsigned kR, unsigned kB, bool kInterleaved>
[[gnu::always_inline]] inline void rows(const Chunk& c) {
  const VideoImage& img = *c.image;
  const std::size_t w = c.width, stride = img.stride, cw = w / 2;
  for (std::uint32_t j = 0; j < c.range.count; ++j) {
    const std::size_t p = c.range.first + j;
    const std::uint8_t* s0 = img.pixels.data() + 2 * p * stride;
    const std::uint8_t* s1 = s0 + stride;
    luma_row<kR, kB>(s0, c.y.data() + 2 * p * w, w);
    luma_row<kR, kB>(s1, c.y.data() + (2 * p + 1) * w, w);
    // The output rows never overlap the picture or each other: saying so lets the loop below
    // be vectorised.
    std::uint8_t* __restrict cb = kInterleaved ? c.u.data() + p * w : c.u.data() + p * cw;
    std::uint8_t* __restrict cr = kInterleaved ? nullptr : c.v.data() + p * cw;
    for (std::size_t x = 0; x < cw; ++x) {
      const std::uint32_t a = pixel_at(s0 + 8 * x), b = pixel_at(s0 + 8 * x + 4);
      const std::uint32_t d = pixel_at(s1 + 8 * x), e = pixel_at(s1 + 8 * x + 4);
      const auto sum = [&](unsigned shift) {
        return static_cast<int>(((a >> shift) & 255) + ((b >> shift) & 255) + ((d >> shift) & 255) +
                                ((e >> shift) & 255));
      };
      // Block means rounded down, then >> on negative ints: an arithmetic shift (C++20),
      // the floor the coefficients expect.
      const int r = sum(8 * kR) >> 2, g = sum(8) >> 2, bl = sum(8 * kB) >> 2;
      const auto u = static_cast<std::uint8_t>(((-26 * r - 87 * g + 112 * bl + 128) >> 8) + 128);
      const auto v = static_cast<std::uint8_t>(((112 * r - 102 * g - 10 * bl + 128) >> 8) + 128);
      if constexpr (kInterleaved) {
        // One 16-bit store of the pair (little-endian: Cb first), which vectorises where two
        // byte stores into one row do not.
        const auto pair = static_cast<std::uint16_t>(u | (v << 8));
        std::memcpy(cb + 2 * x, &pair, 2);
      } else {
        cb[x] = u;
        cr[x] = v;
      }
    }
  }
}

base::Result<void> check(const VideoImage& img) {
  const std::uint64_t w = img.width, h = img.height;
  if (w < 2 || h < 2) return base::fail(base::Error(kIncomplete));
  std::uint64_t need;
  if (four_byte(img.layout)) {
    // The whole picture, though an odd last column or row is dropped: a caller whose buffer
    // stops short of it handed over something else than it described.
    need = (h - 1) * img.stride + 4 * w;
  } else if (img.layout == PixelLayout::i420) {
    need = w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
  } else {
    return base::fail(base::Error("formato de imagen desconocido"));
  }
  if (img.pixels.size() < need) return base::fail(base::Error(kIncomplete));
  return {};
}

// The planes of a packed I420 picture: chroma rows of ⌈width/2⌉ bytes.
struct I420Source {
  const std::uint8_t* y;
  const std::uint8_t* u;
  const std::uint8_t* v;
  std::size_t chroma_stride;
};

I420Source planes_of(const VideoImage& img) {
  const std::size_t cw = (std::size_t{img.width} + 1) / 2, ch = (std::size_t{img.height} + 1) / 2;
  const std::uint8_t* y = img.pixels.data();
  const std::uint8_t* u = y + std::size_t{img.width} * img.height;
  return {y, u, u + cw * ch, cw};
}

// Starts one thread per chunk and joins them all; a thread that cannot start leaves its chunk
// to the calling thread, so the picture is whole either way.
void run_parallel(const VideoImage& img, std::uint32_t w, std::uint32_t h, std::span<std::uint8_t> y,
                  std::span<std::uint8_t> u, std::span<std::uint8_t> v, bool nv12) {
  const unsigned workers =
      worker_count(std::uint64_t{img.width} * img.height, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  std::vector<Chunk> left;
  for (const ChunkRange& range : plan_chunks(h / 2, workers)) {
    Chunk chunk{&img, w, range, y, u, v, nv12};
    try {
      threads.emplace_back(convert_rows, chunk);
    } catch (const std::system_error&) {
      left.push_back(chunk);
    }
  }
  for (const Chunk& chunk : left) convert_rows(chunk);
  for (std::thread& t : threads) t.join();
}

}  // namespace

unsigned worker_count(std::uint64_t pixels, unsigned cpus) {
  if (pixels < kParallelPixels) return 1;
  return std::clamp(cpus, 2u, 4u);
}

std::vector<ChunkRange> plan_chunks(std::uint32_t pairs, unsigned workers) {
  std::vector<ChunkRange> chunks;
  if (workers == 0) workers = 1;
  const std::uint32_t per = (pairs + workers - 1) / workers;
  for (unsigned i = 0; i < workers; ++i) {
    const std::uint64_t first = std::uint64_t{i} * per;
    if (first >= pairs) break;
    chunks.push_back({static_cast<std::uint32_t>(first),
                      static_cast<std::uint32_t>(std::min<std::uint64_t>(per, pairs - first))});
  }
  return chunks;
}

// Compiled twice, the wider vectors chosen at run time where the processor has them.
[[gnu::target_clones("avx2", "default")]] void convert_rows(const Chunk& c) {
  const bool rgb = c.image->layout == PixelLayout::rgbx || c.image->layout == PixelLayout::rgba;
  const bool nv12 = c.nv12;
  if (rgb) {
    nv12 ? rows<0, 2, true>(c) : rows<0, 2, false>(c);
  } else {
    nv12 ? rows<2, 0, true>(c) : rows<2, 0, false>(c);
  }
}

base::Result<void> to_i420_parallel(const VideoImage& img, std::vector<std::uint8_t>& out) {
  if (auto ok = check(img); !ok) return ok;
  const std::uint32_t w = img.width & ~1u, h = img.height & ~1u;
  const std::size_t luma = std::size_t{w} * h, chroma = luma / 4;
  if (img.layout == PixelLayout::i420) {
    const I420Source src = planes_of(img);
    out.clear();
    for (std::size_t r = 0; r < h; ++r) {
      out.insert(out.end(), src.y + r * img.width, src.y + r * img.width + w);
    }
    for (const std::uint8_t* plane : {src.u, src.v}) {
      for (std::size_t r = 0; r < h / 2; ++r) {
        const std::uint8_t* row = plane + r * src.chroma_stride;
        out.insert(out.end(), row, row + w / 2);
      }
    }
    return {};
  }
  out.resize(luma + 2 * chroma);
  std::span<std::uint8_t> all(out);
  run_parallel(img, w, h, all.first(luma), all.subspan(luma, chroma), all.subspan(luma + chroma), false);
  return {};
}

base::Result<void> to_nv12_parallel(const VideoImage& img, std::vector<std::uint8_t>& out) {
  if (auto ok = check(img); !ok) return ok;
  const std::uint32_t w = img.width & ~1u, h = img.height & ~1u;
  const std::size_t luma = std::size_t{w} * h;
  out.resize(luma + luma / 2);
  if (img.layout == PixelLayout::i420) {
    const I420Source src = planes_of(img);
    for (std::size_t r = 0; r < h; ++r) std::copy_n(src.y + r * img.width, w, out.data() + r * w);
    std::uint8_t* uv = out.data() + luma;
    for (std::size_t r = 0; r < h / 2; ++r) {
      for (std::size_t c = 0; c < w / 2; ++c) {
        uv[r * w + 2 * c] = src.u[r * src.chroma_stride + c];
        uv[r * w + 2 * c + 1] = src.v[r * src.chroma_stride + c];
      }
    }
    return {};
  }
  std::span<std::uint8_t> all(out);
  run_parallel(img, w, h, all.first(luma), all.subspan(luma), {}, true);
  return {};
}

}  // namespace codec::convert
