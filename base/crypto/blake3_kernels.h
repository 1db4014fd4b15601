// The BLAKE3 compression of several inputs at once, one input per vector lane. Internal to
// blake3.cc; each kernel is compiled for its own instruction set and called only once the
// processor is known to have it. This header therefore holds declarations and data only: an
// inline function here would be compiled under the kernels' flags too, and the linker could keep
// that copy for callers on processors without them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace crypto::blake3_kernels {

inline constexpr std::uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// The message word order of each of the 7 rounds (round r + 1 permutes round r's order).
inline constexpr std::uint8_t kSchedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

// What every input of one call shares: each input is `blocks` whole 64-byte blocks, chained from
// `key`; input i uses the counter `counter + i` when `increment_counter` is set (chunks) and
// `counter` otherwise (parents). The first block adds `flags_start` to `flags`, the last one
// `flags_end`. Each input's 32-byte chaining value goes to out + 32 * i.
struct ManyJob {
  const std::uint32_t* key;  // 8 words
  std::size_t blocks;
  std::uint64_t counter;
  bool increment_counter;
  std::uint32_t flags;
  std::uint32_t flags_start;
  std::uint32_t flags_end;
};

// Exactly 4 inputs (SSE4.1) and exactly 8 inputs (AVX2).
void hash4_sse41(const std::uint8_t* const inputs[4], const ManyJob& job, std::uint8_t* out);
void hash8_avx2(const std::uint8_t* const inputs[8], const ManyJob& job, std::uint8_t* out);

}  // namespace crypto::blake3_kernels
