// Four BLAKE3 inputs at once in SSE registers, laid out as in blake3_avx2.cc: state word w of
// input i sits in lane i of vector w. Compiled with -msse4.1 on its own (see CMakeLists.txt).
#include <immintrin.h>

#include "base/crypto/blake3_kernels.h"

namespace crypto::blake3_kernels {
namespace {

inline __m128i add(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
inline __m128i xor_(__m128i a, __m128i b) { return _mm_xor_si128(a, b); }

inline __m128i rot16(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
inline __m128i rot12(__m128i x) { return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20)); }
inline __m128i rot8(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
}
inline __m128i rot7(__m128i x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }

inline void g(__m128i* v, int a, int b, int c, int d, __m128i mx, __m128i my) {
  v[a] = add(add(v[a], v[b]), mx);
  v[d] = rot16(xor_(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot12(xor_(v[b], v[c]));
  v[a] = add(add(v[a], v[b]), my);
  v[d] = rot8(xor_(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot7(xor_(v[b], v[c]));
}

// Four vectors of four words each become four vectors holding word i of every input.
inline void transpose4(__m128i* x) {
  __m128i t0 = _mm_unpacklo_epi32(x[0], x[1]);
  __m128i t1 = _mm_unpackhi_epi32(x[0], x[1]);
  __m128i t2 = _mm_unpacklo_epi32(x[2], x[3]);
  __m128i t3 = _mm_unpackhi_epi32(x[2], x[3]);
  x[0] = _mm_unpacklo_epi64(t0, t2);
  x[1] = _mm_unpackhi_epi64(t0, t2);
  x[2] = _mm_unpacklo_epi64(t1, t3);
  x[3] = _mm_unpackhi_epi64(t1, t3);
}

inline void load_message(const std::uint8_t* const inputs[4], std::size_t offset, __m128i m[16]) {
  for (int quarter = 0; quarter < 4; ++quarter) {
    __m128i* x = m + 4 * quarter;
    for (int i = 0; i < 4; ++i) {
      x[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(inputs[i] + offset + 16 * quarter));
    }
    transpose4(x);
  }
}

}  // namespace

void hash4_sse41(const std::uint8_t* const inputs[4], const ManyJob& job, std::uint8_t* out) {
  __m128i cv[8];
  for (int i = 0; i < 8; ++i) cv[i] = _mm_set1_epi32(static_cast<int>(job.key[i]));
  alignas(16) std::uint32_t counter_low[4];
  alignas(16) std::uint32_t counter_high[4];
  for (int i = 0; i < 4; ++i) {
    std::uint64_t c = job.counter + (job.increment_counter ? static_cast<std::uint64_t>(i) : 0);
    counter_low[i] = static_cast<std::uint32_t>(c);
    counter_high[i] = static_cast<std::uint32_t>(c >> 32);
  }
  const __m128i low = _mm_load_si128(reinterpret_cast<const __m128i*>(counter_low));
  const __m128i high = _mm_load_si128(reinterpret_cast<const __m128i*>(counter_high));

  for (std::size_t block = 0; block < job.blocks; ++block) {
    std::uint32_t flags = job.flags;
    if (block == 0) flags |= job.flags_start;
    if (block + 1 == job.blocks) flags |= job.flags_end;
    __m128i m[16];
    load_message(inputs, 64 * block, m);
    __m128i v[16] = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
                     _mm_set1_epi32(static_cast<int>(kIv[0])),
                     _mm_set1_epi32(static_cast<int>(kIv[1])),
                     _mm_set1_epi32(static_cast<int>(kIv[2])),
                     _mm_set1_epi32(static_cast<int>(kIv[3])),
                     low, high, _mm_set1_epi32(64), _mm_set1_epi32(static_cast<int>(flags))};
    for (const auto& s : kSchedule) {
      g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
      g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
      g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
      g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
      g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
      g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
      g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
      g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; ++i) cv[i] = xor_(v[i], v[i + 8]);
  }

  transpose4(cv);      // words 0-3 of each input
  transpose4(cv + 4);  // words 4-7
  for (int i = 0; i < 4; ++i) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * i), cv[i]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * i + 16), cv[4 + i]);
  }
}

}  // namespace crypto::blake3_kernels
