// Four BLAKE3 inputs at once in SSE registers. Compiled with -msse4.1 on its own (see
// CMakeLists.txt); it uses nothing but intrinsics and the kernel headers.
#include <immintrin.h>

#include "base/crypto/blake3_kernels.h"
#include "base/crypto/blake3_lanes.h"

namespace crypto::blake3_kernels {
namespace {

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

struct Sse41 {
  using V = __m128i;
  static constexpr int kLanes = 4;

  static V add(V a, V b) { return _mm_add_epi32(a, b); }
  static V xor_(V a, V b) { return _mm_xor_si128(a, b); }
  static V set1(std::uint32_t w) { return _mm_set1_epi32(static_cast<int>(w)); }
  static V rot16(V x) {
    return _mm_shuffle_epi8(x, _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
  }
  static V rot12(V x) { return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20)); }
  static V rot8(V x) {
    return _mm_shuffle_epi8(x, _mm_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
  }
  static V rot7(V x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }

  static void load_message(const std::uint8_t* const* inputs, std::size_t offset, V m[16]) {
    for (int quarter = 0; quarter < 4; ++quarter) {
      V* x = m + 4 * quarter;
      for (int i = 0; i < 4; ++i) {
        x[i] = _mm_loadu_si128(reinterpret_cast<const V*>(inputs[i] + offset + 16 * quarter));
      }
      transpose4(x);
    }
  }
  static void load_counters(const std::uint32_t* low, const std::uint32_t* high, V& lo, V& hi) {
    lo = _mm_load_si128(reinterpret_cast<const V*>(low));
    hi = _mm_load_si128(reinterpret_cast<const V*>(high));
  }
  static void store_cvs(V cv[8], std::uint8_t* out) {
    transpose4(cv);      // words 0-3 of each input
    transpose4(cv + 4);  // words 4-7
    for (int i = 0; i < 4; ++i) {
      _mm_storeu_si128(reinterpret_cast<V*>(out + 32 * i), cv[i]);
      _mm_storeu_si128(reinterpret_cast<V*>(out + 32 * i + 16), cv[4 + i]);
    }
  }
};

}  // namespace

void hash4_sse41(const std::uint8_t* const inputs[4], const ManyJob& job, std::uint8_t* out) {
  hash_lanes<Sse41>(inputs, job, out);
}

}  // namespace crypto::blake3_kernels
