// Eight BLAKE3 inputs at once in AVX2 registers. Compiled with -mavx2 on its own (see
// CMakeLists.txt); it uses nothing but intrinsics and the kernel headers.
#include <immintrin.h>

#include "base/crypto/blake3_kernels.h"
#include "base/crypto/blake3_lanes.h"

namespace crypto::blake3_kernels {
namespace {

// Eight vectors of eight words each become eight vectors holding word i of every input (and
// back: the transpose is its own inverse).
inline void transpose8(__m256i* x) {
  __m256i t0 = _mm256_unpacklo_epi32(x[0], x[1]);
  __m256i t1 = _mm256_unpackhi_epi32(x[0], x[1]);
  __m256i t2 = _mm256_unpacklo_epi32(x[2], x[3]);
  __m256i t3 = _mm256_unpackhi_epi32(x[2], x[3]);
  __m256i t4 = _mm256_unpacklo_epi32(x[4], x[5]);
  __m256i t5 = _mm256_unpackhi_epi32(x[4], x[5]);
  __m256i t6 = _mm256_unpacklo_epi32(x[6], x[7]);
  __m256i t7 = _mm256_unpackhi_epi32(x[6], x[7]);
  __m256i u0 = _mm256_unpacklo_epi64(t0, t2);
  __m256i u1 = _mm256_unpackhi_epi64(t0, t2);
  __m256i u2 = _mm256_unpacklo_epi64(t1, t3);
  __m256i u3 = _mm256_unpackhi_epi64(t1, t3);
  __m256i u4 = _mm256_unpacklo_epi64(t4, t6);
  __m256i u5 = _mm256_unpackhi_epi64(t4, t6);
  __m256i u6 = _mm256_unpacklo_epi64(t5, t7);
  __m256i u7 = _mm256_unpackhi_epi64(t5, t7);
  x[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  x[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  x[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  x[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  x[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  x[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  x[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  x[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

struct Avx2 {
  using V = __m256i;
  static constexpr int kLanes = 8;

  static V add(V a, V b) { return _mm256_add_epi32(a, b); }
  static V xor_(V a, V b) { return _mm256_xor_si256(a, b); }
  static V set1(std::uint32_t w) { return _mm256_set1_epi32(static_cast<int>(w)); }
  // Byte shuffles within each 128-bit half for the rotations by whole bytes.
  static V rot16(V x) {
    return _mm256_shuffle_epi8(
        x, _mm256_broadcastsi128_si256(
               _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2)));
  }
  static V rot12(V x) { return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20)); }
  static V rot8(V x) {
    return _mm256_shuffle_epi8(
        x, _mm256_broadcastsi128_si256(
               _mm_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1)));
  }
  static V rot7(V x) { return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25)); }

  static void load_message(const std::uint8_t* const* inputs, std::size_t offset, V m[16]) {
    for (int half = 0; half < 2; ++half) {
      V* x = m + 8 * half;
      for (int i = 0; i < 8; ++i) {
        x[i] = _mm256_loadu_si256(reinterpret_cast<const V*>(inputs[i] + offset + 32 * half));
      }
      transpose8(x);
    }
  }
  static void load_counters(const std::uint32_t* low, const std::uint32_t* high, V& lo, V& hi) {
    lo = _mm256_load_si256(reinterpret_cast<const V*>(low));
    hi = _mm256_load_si256(reinterpret_cast<const V*>(high));
  }
  static void store_cvs(V cv[8], std::uint8_t* out) {
    transpose8(cv);
    for (int i = 0; i < 8; ++i) _mm256_storeu_si256(reinterpret_cast<V*>(out + 32 * i), cv[i]);
  }
};

}  // namespace

void hash8_avx2(const std::uint8_t* const inputs[8], const ManyJob& job, std::uint8_t* out) {
  hash_lanes<Avx2>(inputs, job, out);
}

}  // namespace crypto::blake3_kernels
