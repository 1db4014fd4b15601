#include "screen-helper/codec/convert.h"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// Row pair p of the chunk's picture from column `from` (even) on: both luma rows, and the
// chroma row of their 2 × 2 blocks.
template <unsigned kR, unsigned kB, bool kInterleaved>
[[gnu::always_inline]] inline void pair_from(const Chunk& c, std::size_t p, std::size_t from) {
  const VideoImage& img = *c.image;
  const std::size_t w = c.width, stride = img.stride, cw = w / 2;
  const std::uint8_t* s0 = img.pixels.data() + 2 * p * stride;
  const std::uint8_t* s1 = s0 + stride;
  luma_row<kR, kB>(s0 + 4 * from, c.y.data() + 2 * p * w + from, w - from);
  luma_row<kR, kB>(s1 + 4 * from, c.y.data() + (2 * p + 1) * w + from, w - from);
  // The output rows never overlap the picture or each other: saying so lets the loop below
  // be vectorised.
  std::uint8_t* __restrict cb = kInterleaved ? c.u.data() + p * w : c.u.data() + p * cw;
  std::uint8_t* __restrict cr = kInterleaved ? nullptr : c.v.data() + p * cw;
  for (std::size_t x = from / 2; x < cw; ++x) {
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

template <unsigned kR, unsigned kB, bool kInterleaved>
void rows(const Chunk& c) {
  for (std::uint32_t j = 0; j < c.range.count; ++j) pair_from<kR, kB, kInterleaved>(c, c.range.first + j, 0);
}

#if defined(__x86_64__)
// The same arithmetic, exactly, 32 columns of a row pair at a time in AVX2 (the columns past the
// last 32 through the loops above). The compiler's own vectors of those loops work on 32-bit
// lanes and take about five instructions a pixel; these take about two and a half, half the
// time of a 1080p picture on one core. Luma: 47·R + 157·G + 16·B + 128 + 16·256 is at most 60324, so it is
// summed in 16-bit lanes, 157·G as 29·G from the byte multiply-add plus G·128 from a shift.
// Chroma: the four pixels of a block summed in 16-bit lanes, then the coefficients in 32-bit.

// Coefficients of a pixel's bytes, in the byte order of the layout (the fourth byte counts 0).
template <unsigned kR, unsigned kB>
[[gnu::target("avx2")]] inline __m256i byte_coefficients(int r, int g, int b) {
  const int at[4] = {kB == 0 ? b : r, g, kB == 0 ? r : b, 0};
  return _mm256_set1_epi32((at[0] & 255) | (at[1] & 255) << 8 | (at[2] & 255) << 16);
}
template <unsigned kR, unsigned kB>
[[gnu::target("avx2")]] inline __m256i word_coefficients(short r, short g, short b) {
  const short c0 = kB == 0 ? b : r, c2 = kB == 0 ? r : b;
  return _mm256_setr_epi16(c0, g, c2, 0, c0, g, c2, 0, c0, g, c2, 0, c0, g, c2, 0);
}

// The luma of 16 pixels (64 bytes) as 16-bit lanes: lane half 0 holds pixels 0–3 and 8–11,
// half 1 pixels 4–7 and 12–15 (the order of the horizontal add).
template <unsigned kR, unsigned kB>
[[gnu::target("avx2")]] inline __m256i luma16(const std::uint8_t* s) {
  const __m256i coefficients = byte_coefficients<kR, kB>(47, 29, 16);
  const __m256i green_x128 = _mm256_set1_epi32(0x7F80);  // G·128 out of the word (B | G << 8) >> 1
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32));
  const __m256i ma = _mm256_add_epi16(_mm256_maddubs_epi16(a, coefficients),
                                      _mm256_and_si256(_mm256_srli_epi16(a, 1), green_x128));
  const __m256i mb = _mm256_add_epi16(_mm256_maddubs_epi16(b, coefficients),
                                      _mm256_and_si256(_mm256_srli_epi16(b, 1), green_x128));
  return _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(ma, mb), _mm256_set1_epi16(128 + 16 * 256)), 8);
}

// 32 pixels of luma into `out`.
template <unsigned kR, unsigned kB>
[[gnu::target("avx2")]] inline void luma32(const std::uint8_t* s, std::uint8_t* out) {
  const __m256i packed = _mm256_packus_epi16(luma16<kR, kB>(s), luma16<kR, kB>(s + 64));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                      _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
}

// 16 bytes as 16-bit lanes.
[[gnu::target("avx2")]] inline __m256i widened(const std::uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Cb and Cr of the four 2 × 2 blocks of 8 pixels of rows `a` and `b`, as 32-bit lanes: half 0
// holds Cb0 Cb2 Cr0 Cr2, half 1 Cb1 Cb3 Cr1 Cr3.
template <unsigned kR, unsigned kB>
[[gnu::target("avx2")]] inline __m256i chroma4(const std::uint8_t* a, const std::uint8_t* b) {
  const __m256i lo = _mm256_add_epi16(widened(a), widened(b));            // pixels 0 1 | 2 3, both rows
  const __m256i hi = _mm256_add_epi16(widened(a + 16), widened(b + 16));  // pixels 4 5 | 6 7
  const __m256i blocks_lo = _mm256_add_epi16(lo, _mm256_shuffle_epi32(lo, _MM_SHUFFLE(1, 0, 3, 2)));
  const __m256i blocks_hi = _mm256_add_epi16(hi, _mm256_shuffle_epi32(hi, _MM_SHUFFLE(1, 0, 3, 2)));
  const __m256i mean = _mm256_srli_epi16(_mm256_unpacklo_epi64(blocks_lo, blocks_hi), 2);
  const __m256i cbcr = _mm256_hadd_epi32(_mm256_madd_epi16(mean, word_coefficients<kR, kB>(-26, -87, 112)),
                                         _mm256_madd_epi16(mean, word_coefficients<kR, kB>(112, -102, -10)));
  const __m256i half = _mm256_set1_epi32(128);
  return _mm256_add_epi32(_mm256_srai_epi32(_mm256_add_epi32(cbcr, half), 8), half);
}

template <unsigned kR, unsigned kB, bool kInterleaved>
[[gnu::target("avx2")]] void rows_avx2(const Chunk& c) {
  const VideoImage& img = *c.image;
  const std::size_t w = c.width, stride = img.stride, cw = w / 2, wide = w / 32 * 32;
  // Bytes 0–15 after packing eight blocks: Cb0 Cb2 Cr0 Cr2 Cb4 Cb6 Cr4 Cr6 Cb1 Cb3 Cr1 Cr3 Cb5 Cb7 Cr5 Cr7.
  const __m128i to_pairs = _mm_setr_epi8(0, 2, 8, 10, 1, 3, 9, 11, 4, 6, 12, 14, 5, 7, 13, 15);
  const __m128i to_planes = _mm_setr_epi8(0, 8, 1, 9, 4, 12, 5, 13, 2, 10, 3, 11, 6, 14, 7, 15);
  for (std::uint32_t j = 0; j < c.range.count; ++j) {
    const std::size_t p = c.range.first + j;
    const std::uint8_t* s0 = img.pixels.data() + 2 * p * stride;
    const std::uint8_t* s1 = s0 + stride;
    std::uint8_t* y0 = c.y.data() + 2 * p * w;
    std::uint8_t* y1 = y0 + w;
    std::uint8_t* cb = kInterleaved ? c.u.data() + p * w : c.u.data() + p * cw;
    std::uint8_t* cr = kInterleaved ? nullptr : c.v.data() + p * cw;
    for (std::size_t x = 0; x < wide; x += 32) {
      luma32<kR, kB>(s0 + 4 * x, y0 + x);
      luma32<kR, kB>(s1 + 4 * x, y1 + x);
      for (std::size_t h = x; h < x + 32; h += 16) {
        const __m256i words = _mm256_packs_epi32(chroma4<kR, kB>(s0 + 4 * h, s1 + 4 * h),
                                                 chroma4<kR, kB>(s0 + 4 * h + 32, s1 + 4 * h + 32));
        const __m256i bytes = _mm256_packus_epi16(words, words);
        const __m128i eight = _mm_unpacklo_epi64(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1));
        if constexpr (kInterleaved) {
          _mm_storeu_si128(reinterpret_cast<__m128i*>(cb + h), _mm_shuffle_epi8(eight, to_pairs));
        } else {
          const __m128i planes = _mm_shuffle_epi8(eight, to_planes);
          _mm_storel_epi64(reinterpret_cast<__m128i*>(cb + h / 2), planes);
          _mm_storel_epi64(reinterpret_cast<__m128i*>(cr + h / 2), _mm_unpackhi_epi64(planes, planes));
        }
      }
    }
    pair_from<kR, kB, kInterleaved>(c, p, wide);
  }
}
#endif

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

void run_parallel(const VideoImage& img, std::uint32_t w, std::uint32_t h, std::span<std::uint8_t> y,
                  std::span<std::uint8_t> u, std::span<std::uint8_t> v, bool nv12, Workers& workers) {
  const unsigned count =
      worker_count(std::uint64_t{img.width} * img.height, std::thread::hardware_concurrency());
  std::vector<Chunk> chunks;
  for (const ChunkRange& range : plan_chunks(h / 2, count)) chunks.push_back({&img, w, range, y, u, v, nv12});
  workers.run(chunks);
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

// The AVX2 rows where the processor has them.
void convert_rows(const Chunk& c) {
  const bool rgb = c.image->layout == PixelLayout::rgbx || c.image->layout == PixelLayout::rgba;
  const bool nv12 = c.nv12;
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    if (rgb) {
      nv12 ? rows_avx2<0, 2, true>(c) : rows_avx2<0, 2, false>(c);
    } else {
      nv12 ? rows_avx2<2, 0, true>(c) : rows_avx2<2, 0, false>(c);
    }
    return;
  }
#endif
  if (rgb) {
    nv12 ? rows<0, 2, true>(c) : rows<0, 2, false>(c);
  } else {
    nv12 ? rows<2, 0, true>(c) : rows<2, 0, false>(c);
  }
}

// The chunks of one picture at a time. Round n hands chunk i to worker i; a worker that has
// no chunk in a round waits for the next one.
struct Workers::State {
  std::mutex mutex;
  std::condition_variable wake;  // a new round, or the end
  std::condition_variable done;  // the round's last chunk is finished
  std::span<const Chunk> chunks;
  std::uint64_t round = 0;
  std::size_t unfinished = 0;
  bool ending = false;
  std::vector<std::thread> threads;

  void work(std::size_t index) {
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return ending || round != seen; });
      if (ending) return;
      seen = round;
      if (index >= chunks.size()) continue;
      const Chunk chunk = chunks[index];
      lock.unlock();
      convert_rows(chunk);
      lock.lock();
      if (--unfinished == 0) done.notify_one();
    }
  }
};

Workers::Workers() : state_(std::make_unique<State>()) {}

Workers::~Workers() {
  {
    std::lock_guard lock(state_->mutex);
    state_->ending = true;
  }
  state_->wake.notify_all();
  for (std::thread& t : state_->threads) t.join();
}

void Workers::run(std::span<const Chunk> chunks) {
  State& s = *state_;
  // Workers only ever grow, up to the most chunks a picture has had.
  while (s.threads.size() < chunks.size()) {
    try {
      s.threads.emplace_back([&s, index = s.threads.size()] { s.work(index); });
    } catch (const std::system_error&) {
      break;
    }
  }
  const std::size_t on_workers = std::min(chunks.size(), s.threads.size());
  {
    std::lock_guard lock(s.mutex);
    s.chunks = chunks.first(on_workers);
    s.unfinished = on_workers;
    ++s.round;
  }
  s.wake.notify_all();
  for (const Chunk& chunk : chunks.subspan(on_workers)) convert_rows(chunk);
  std::unique_lock lock(s.mutex);
  s.done.wait(lock, [&] { return s.unfinished == 0; });
  s.chunks = {};
}

base::Result<void> to_i420_parallel(const VideoImage& img, std::vector<std::uint8_t>& out) {
  // Threads of the call's own, joined before it returns.
  Workers workers;
  return to_i420_parallel(img, out, workers);
}

base::Result<void> to_nv12_parallel(const VideoImage& img, std::vector<std::uint8_t>& out) {
  Workers workers;
  return to_nv12_parallel(img, out, workers);
}

base::Result<void> to_i420_parallel(const VideoImage& img, std::vector<std::uint8_t>& out, Workers& workers) {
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
  run_parallel(img, w, h, all.first(luma), all.subspan(luma, chroma), all.subspan(luma + chroma), false,
               workers);
  return {};
}

base::Result<void> to_nv12_parallel(const VideoImage& img, std::vector<std::uint8_t>& out, Workers& workers) {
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
  run_parallel(img, w, h, all.first(luma), all.subspan(luma), {}, true, workers);
  return {};
}

}  // namespace codec::convert
