// Scanning string contents a block at a time, shared by the reader and the writer: strings of
// the core (keys, signatures, sealed contents) are mostly long runs of plain bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json::detail {

// The length of the leading run of `p[0, n)` that holds no quote, no backslash and no byte
// below 0x20, found a block at a time; `non_ascii` is set when that run holds a byte above
// 0x7F. A run that reaches into the last partial block may stop short of its end: the bytes
// after it are for a byte-wise loop to decide.
inline std::size_t plain_blocks(const std::uint8_t* p, std::size_t n, bool& non_ascii) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below_space = _mm_set1_epi8(0x1F);
  __m128i high = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // max(b, 0x1F) == 0x1F exactly for the bytes up to 0x1F, compared unsigned.
    const __m128i stops = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, backslash)),
        _mm_cmpeq_epi8(_mm_max_epu8(b, below_space), below_space));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stops));
    if (mask != 0) {
      const unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
      const unsigned before = (1u << k) - 1;
      if ((static_cast<unsigned>(_mm_movemask_epi8(b)) & before) != 0) non_ascii = true;
      if (_mm_movemask_epi8(high) != 0) non_ascii = true;
      return i + k;
    }
    high = _mm_or_si128(high, b);
  }
  if (_mm_movemask_epi8(high) != 0) non_ascii = true;
#else
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kTops = 0x8080808080808080ull;
  std::uint64_t high = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t backslash = w ^ (kOnes * '\\');
    // A byte is zero (or below 0x20) exactly when these set its top bit in some byte.
    const std::uint64_t stops = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                                ((w - kOnes * 0x20) & ~w);
    if (stops & kTops) {
      // The lowest flagged byte is exact (borrows only run upwards).
      const unsigned k = static_cast<unsigned>(__builtin_ctzll(stops & kTops)) / 8;
      const std::uint64_t before = k ? (~0ull >> (64 - 8 * k)) : 0;
      if ((high | (w & before)) & kTops) non_ascii = true;
      return i + k;
    }
    high |= w;
  }
  if (high & kTops) non_ascii = true;
#endif
  return i;
}

}  // namespace json::detail
