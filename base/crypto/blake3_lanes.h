// The body of the BLAKE3 kernels, written once over a set of vector operations: state word w of
// input i sits in lane i of vector w, so the rounds need no shuffles between the column and
// diagonal steps. Included only by the kernel files, each with its own instruction set and its
// own `Ops` in an anonymous namespace; everything here is a template over `Ops`, so that no copy
// built for one instruction set can stand in for another's.
//
// `Ops` supplies: `V` (the vector type), `kLanes`, add, xor_, rot16, rot12, rot8, rot7, set1,
// `load_message(inputs, offset, m)` (the 16 message words of each input's block at `offset`, one
// vector per word), `load_counters(low, high)` (from arrays of kLanes words) and
// `store_cvs(cv, out)` (the 8 chaining-value vectors back to 32 bytes per input).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/crypto/blake3_kernels.h"

namespace crypto::blake3_kernels {

template <class Ops>
inline void g(typename Ops::V* v, int a, int b, int c, int d, typename Ops::V mx,
              typename Ops::V my) {
  v[a] = Ops::add(Ops::add(v[a], v[b]), mx);
  v[d] = Ops::rot16(Ops::xor_(v[d], v[a]));
  v[c] = Ops::add(v[c], v[d]);
  v[b] = Ops::rot12(Ops::xor_(v[b], v[c]));
  v[a] = Ops::add(Ops::add(v[a], v[b]), my);
  v[d] = Ops::rot8(Ops::xor_(v[d], v[a]));
  v[c] = Ops::add(v[c], v[d]);
  v[b] = Ops::rot7(Ops::xor_(v[b], v[c]));
}

template <class Ops>
inline void hash_lanes(const std::uint8_t* const* inputs, const ManyJob& job, std::uint8_t* out) {
  using V = typename Ops::V;
  constexpr int kLanes = Ops::kLanes;
  V cv[8];
  for (int i = 0; i < 8; ++i) cv[i] = Ops::set1(job.key[i]);
  alignas(32) std::uint32_t counter_low[kLanes];
  alignas(32) std::uint32_t counter_high[kLanes];
  for (int i = 0; i < kLanes; ++i) {
    std::uint64_t c = job.counter + (job.increment_counter ? static_cast<std::uint64_t>(i) : 0);
    counter_low[i] = static_cast<std::uint32_t>(c);
    counter_high[i] = static_cast<std::uint32_t>(c >> 32);
  }
  V low, high;
  Ops::load_counters(counter_low, counter_high, low, high);

  for (std::size_t block = 0; block < job.blocks; ++block) {
    std::uint32_t flags = job.flags;
    if (block == 0) flags |= job.flags_start;
    if (block + 1 == job.blocks) flags |= job.flags_end;
    V m[16];
    Ops::load_message(inputs, 64 * block, m);
    V v[16] = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
               Ops::set1(kIv[0]), Ops::set1(kIv[1]), Ops::set1(kIv[2]), Ops::set1(kIv[3]),
               low, high, Ops::set1(64), Ops::set1(flags)};
    // Unrolled, so that every message index is a constant and the words can stay in registers.
#pragma GCC unroll 7
    for (const auto& s : kSchedule) {
      g<Ops>(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
      g<Ops>(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
      g<Ops>(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
      g<Ops>(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
      g<Ops>(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
      g<Ops>(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
      g<Ops>(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
      g<Ops>(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; ++i) cv[i] = Ops::xor_(v[i], v[i + 8]);
  }
  Ops::store_cvs(cv, out);
}

}  // namespace crypto::blake3_kernels
