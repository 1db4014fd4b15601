#include "base/crypto/blake3.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/crypto/blake3_kernels.h"

namespace crypto {
namespace {

using blake3_kernels::ManyJob;

constexpr std::array<std::uint32_t, 8> kIv = {
    blake3_kernels::kIv[0], blake3_kernels::kIv[1], blake3_kernels::kIv[2], blake3_kernels::kIv[3],
    blake3_kernels::kIv[4], blake3_kernels::kIv[5], blake3_kernels::kIv[6], blake3_kernels::kIv[7]};

// Domain flags of the compression function.
constexpr std::uint32_t kChunkStart = 1;
constexpr std::uint32_t kChunkEnd = 2;
constexpr std::uint32_t kParent = 4;
constexpr std::uint32_t kRoot = 8;
constexpr std::uint32_t kKeyedHash = 16;
constexpr std::uint32_t kDeriveKeyContext = 32;
constexpr std::uint32_t kDeriveKeyMaterial = 64;

constexpr int kRounds = 7;

inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline std::uint32_t load32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline void store32(std::uint8_t* p, std::uint32_t w) {
  p[0] = static_cast<std::uint8_t>(w);
  p[1] = static_cast<std::uint8_t>(w >> 8);
  p[2] = static_cast<std::uint8_t>(w >> 16);
  p[3] = static_cast<std::uint8_t>(w >> 24);
}

inline void load_block(const std::uint8_t* block, std::uint32_t m[16]) {
  for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
}

inline void g(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d,
              std::uint32_t mx, std::uint32_t my) {
  a = a + b + mx;
  d = rotr(d ^ a, 16);
  c = c + d;
  b = rotr(b ^ c, 12);
  a = a + b + my;
  d = rotr(d ^ a, 8);
  c = c + d;
  b = rotr(b ^ c, 7);
}

// The compression function, truncated to the 8 words every caller needs (chaining values and
// 32-byte root output). The state lives in 16 locals so that the rounds stay in registers.
std::array<std::uint32_t, 8> compress(const std::array<std::uint32_t, 8>& cv,
                                      const std::uint32_t m[16], std::uint64_t counter,
                                      std::uint32_t block_len, std::uint32_t flags) {
  std::uint32_t v0 = cv[0], v1 = cv[1], v2 = cv[2], v3 = cv[3];
  std::uint32_t v4 = cv[4], v5 = cv[5], v6 = cv[6], v7 = cv[7];
  std::uint32_t v8 = kIv[0], v9 = kIv[1], v10 = kIv[2], v11 = kIv[3];
  std::uint32_t v12 = static_cast<std::uint32_t>(counter);
  std::uint32_t v13 = static_cast<std::uint32_t>(counter >> 32);
  std::uint32_t v14 = block_len, v15 = flags;

  for (int r = 0; r < kRounds; ++r) {
    const std::uint8_t* s = blake3_kernels::kSchedule[r];
    g(v0, v4, v8, v12, m[s[0]], m[s[1]]);
    g(v1, v5, v9, v13, m[s[2]], m[s[3]]);
    g(v2, v6, v10, v14, m[s[4]], m[s[5]]);
    g(v3, v7, v11, v15, m[s[6]], m[s[7]]);
    g(v0, v5, v10, v15, m[s[8]], m[s[9]]);
    g(v1, v6, v11, v12, m[s[10]], m[s[11]]);
    g(v2, v7, v8, v13, m[s[12]], m[s[13]]);
    g(v3, v4, v9, v14, m[s[14]], m[s[15]]);
  }
  return {v0 ^ v8, v1 ^ v9, v2 ^ v10, v3 ^ v11, v4 ^ v12, v5 ^ v13, v6 ^ v14, v7 ^ v15};
}

std::array<std::uint32_t, 8> compress_bytes(const std::array<std::uint32_t, 8>& cv,
                                            const std::uint8_t* block, std::uint64_t counter,
                                            std::uint32_t block_len, std::uint32_t flags) {
  std::uint32_t m[16];
  load_block(block, m);
  return compress(cv, m, counter, block_len, flags);
}

// The input of one compression not yet done: the root's is done with the ROOT flag added.
struct Output {
  std::array<std::uint32_t, 8> cv;
  std::uint32_t m[16];
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  std::array<std::uint32_t, 8> chaining_value() const {
    return compress(cv, m, counter, block_len, flags);
  }
};

Output parent_output(const std::array<std::uint32_t, 8>& left,
                     const std::array<std::uint32_t, 8>& right,
                     const std::array<std::uint32_t, 8>& key, std::uint32_t flags) {
  Output out{key, {}, 0, 64, flags | kParent};
  std::copy(left.begin(), left.end(), out.m);
  std::copy(right.begin(), right.end(), out.m + 8);
  return out;
}

std::array<std::uint32_t, 8> words_of(std::span<const std::uint8_t, 32> bytes) {
  std::array<std::uint32_t, 8> w;
  for (int i = 0; i < 8; ++i) w[i] = load32(bytes.data() + 4 * i);
  return w;
}

Blake3Backend detect_backend() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("sse4.1")) {
    return Blake3Backend::avx2;
  }
  if (__builtin_cpu_supports("sse4.1")) return Blake3Backend::sse41;
  return Blake3Backend::portable;
}

Blake3Backend best_backend() {
  static const Blake3Backend best = detect_backend();
  return best;
}

std::atomic<Blake3Backend>& current_backend() {
  static std::atomic<Blake3Backend> backend{best_backend()};
  return backend;
}

// Hashes `count` inputs that share `job`, eight or four at a time where the processor allows and
// the rest one by one.
void hash_many(const std::uint8_t* const* inputs, std::size_t count, ManyJob job,
               std::uint8_t* out) {
  const Blake3Backend backend = current_backend().load(std::memory_order_relaxed);
  const std::uint64_t step = job.increment_counter ? 1 : 0;
  std::size_t i = 0;
  if (backend == Blake3Backend::avx2) {
    for (; i + 8 <= count; i += 8, job.counter += 8 * step) {
      blake3_kernels::hash8_avx2(inputs + i, job, out + 32 * i);
    }
  }
  if (backend != Blake3Backend::portable) {
    for (; i + 4 <= count; i += 4, job.counter += 4 * step) {
      blake3_kernels::hash4_sse41(inputs + i, job, out + 32 * i);
    }
  }
  std::array<std::uint32_t, 8> key;
  std::copy(job.key, job.key + 8, key.begin());
  for (; i < count; ++i, job.counter += step) {
    std::array<std::uint32_t, 8> cv = key;
    for (std::size_t block = 0; block < job.blocks; ++block) {
      std::uint32_t flags = job.flags | (block == 0 ? job.flags_start : 0) |
                            (block + 1 == job.blocks ? job.flags_end : 0);
      cv = compress_bytes(cv, inputs[i] + 64 * block, job.counter, 64, flags);
    }
    for (int w = 0; w < 8; ++w) store32(out + 32 * i + 4 * w, cv[w]);
  }
}

}  // namespace

Blake3Backend blake3_backend() { return current_backend().load(std::memory_order_relaxed); }

bool set_blake3_backend(Blake3Backend backend) {
  if (static_cast<int>(backend) > static_cast<int>(best_backend())) return false;
  current_backend().store(backend, std::memory_order_relaxed);
  return true;
}

Blake3::Blake3() : Blake3(kIv, 0) {}

Blake3::Blake3(const Words& key, std::uint32_t flags) : key_(key), flags_(flags), chunk_cv_(key) {}

Blake3::~Blake3() {
  sodium_memzero(key_.data(), sizeof key_);
  sodium_memzero(chunk_cv_.data(), sizeof chunk_cv_);
  sodium_memzero(block_.data(), sizeof block_);
  sodium_memzero(cv_stack_.data(), cv_stack_len_ * sizeof(Words));
}

Blake3 Blake3::keyed(std::span<const std::uint8_t, 32> key) {
  return Blake3(words_of(key), kKeyedHash);
}

Blake3 Blake3::derive_key(std::string_view context) {
  Blake3 context_hasher(kIv, kDeriveKeyContext);
  context_hasher.update(context);
  Blake3Digest context_key = context_hasher.finalize();
  return Blake3(words_of(context_key), kDeriveKeyMaterial);
}

void Blake3::update(std::string_view data) {
  update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()),
                                       data.size()));
}

void Blake3::update(std::span<const std::uint8_t> data) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  while (n > 0) {
    // A full chunk is closed only once more input shows it is not the last one (the last chunk
    // of a one-chunk input is the root and must stay open for finalize()).
    if (chunk_len() == kChunkLen) {
      Words cv = compress_bytes(chunk_cv_, block_.data(), chunk_counter_, kBlockLen,
                                flags_ | (blocks_compressed_ == 0 ? kChunkStart : 0) | kChunkEnd);
      push_chunk_cv(cv, chunk_counter_ + 1);
      chunk_cv_ = key_;
      ++chunk_counter_;
      block_len_ = 0;
      blocks_compressed_ = 0;
    }
    // Whole chunks straight from the input, as the largest subtree that starts at this chunk
    // (its size divides the chunk's index) and that more input follows.
    if (chunk_len() == 0 && n > kChunkLen) {
      std::size_t chunks = std::min((n - 1) / kChunkLen, kMaxSubtreeChunks);
      std::size_t subtree = 1;
      int level = 0;
      while (subtree * 2 <= chunks && chunk_counter_ % (subtree * 2) == 0) {
        subtree *= 2;
        ++level;
      }
      if (subtree > 1) {
        Words cv = hash_subtree(p, subtree);
        chunk_counter_ += subtree;
        push_chunk_cv(cv, chunk_counter_ >> level);
        p += subtree * kChunkLen;
        n -= subtree * kChunkLen;
        continue;
      }
    }
    std::size_t take = std::min(kChunkLen - chunk_len(), n);
    update_chunk(p, take);
    p += take;
    n -= take;
  }
}

// Feeds bytes that all belong to the current chunk. A block is compressed only when more input
// follows it, since the chunk's last block carries CHUNK_END.
void Blake3::update_chunk(const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    std::uint32_t start = blocks_compressed_ == 0 ? kChunkStart : 0;
    if (block_len_ == kBlockLen) {
      chunk_cv_ =
          compress_bytes(chunk_cv_, block_.data(), chunk_counter_, kBlockLen, flags_ | start);
      ++blocks_compressed_;
      block_len_ = 0;
      continue;
    }
    if (block_len_ == 0 && n > kBlockLen) {  // whole blocks straight from the input
      chunk_cv_ = compress_bytes(chunk_cv_, p, chunk_counter_, kBlockLen, flags_ | start);
      ++blocks_compressed_;
      p += kBlockLen;
      n -= kBlockLen;
      continue;
    }
    std::size_t take = std::min(kBlockLen - block_len_, n);
    std::memcpy(block_.data() + block_len_, p, take);
    block_len_ = static_cast<std::uint8_t>(block_len_ + take);
    p += take;
    n -= take;
  }
}

// The chaining value of `chunks` whole chunks (a power of two) from chunk_counter_ on: their
// chunks, then each level of parents, as many at once as the processor allows.
Blake3::Words Blake3::hash_subtree(const std::uint8_t* p, std::size_t chunks) const {
  std::uint8_t cvs[2][kMaxSubtreeChunks * 32];
  const std::uint8_t* inputs[kMaxSubtreeChunks];
  for (std::size_t i = 0; i < chunks; ++i) inputs[i] = p + i * kChunkLen;
  hash_many(inputs, chunks,
            {key_.data(), kChunkLen / kBlockLen, chunk_counter_, true, flags_, kChunkStart,
             kChunkEnd},
            cvs[0]);
  int level = 0;
  for (std::size_t n = chunks / 2; n > 0; n /= 2, level ^= 1) {
    // Neighbouring chaining values make up one parent's block.
    for (std::size_t i = 0; i < n; ++i) inputs[i] = cvs[level] + 64 * i;
    hash_many(inputs, n, {key_.data(), 1, 0, false, flags_ | kParent, 0, 0}, cvs[level ^ 1]);
  }
  Words cv;
  for (int i = 0; i < 8; ++i) cv[i] = load32(cvs[level] + 4 * i);
  sodium_memzero(cvs, sizeof cvs);
  return cv;
}

// Merges completed subtrees: after `total_chunks` subtrees of cv's size (chunks, or the count of
// chunks shifted down by the subtree's level), one larger subtree is complete for every trailing
// zero bit of the count, its left half on the stack and its right half in `cv`.
void Blake3::push_chunk_cv(Words cv, std::uint64_t total_chunks) {
  while ((total_chunks & 1) == 0) {
    cv = parent_output(cv_stack_[--cv_stack_len_], cv, key_, flags_).chaining_value();
    total_chunks >>= 1;
  }
  cv_stack_[cv_stack_len_++] = cv;
}

Blake3Digest Blake3::finalize() const {
  Output out{chunk_cv_, {}, chunk_counter_, block_len_,
             flags_ | (blocks_compressed_ == 0 ? kChunkStart : 0) | kChunkEnd};
  std::uint8_t last[kBlockLen] = {};  // the last block, zero-padded
  std::memcpy(last, block_.data(), block_len_);
  load_block(last, out.m);
  for (std::size_t i = cv_stack_len_; i > 0; --i) {
    out = parent_output(cv_stack_[i - 1], out.chaining_value(), key_, flags_);
  }
  Words root = compress(out.cv, out.m, out.counter, out.block_len, out.flags | kRoot);

  Blake3Digest digest;
  for (int i = 0; i < 8; ++i) store32(digest.data() + 4 * i, root[i]);
  sodium_memzero(last, sizeof last);
  sodium_memzero(out.m, sizeof out.m);
  return digest;
}

Blake3Digest blake3(std::span<const std::uint8_t> data) {
  Blake3 h;
  h.update(data);
  return h.finalize();
}

Blake3Digest blake3_keyed(std::span<const std::uint8_t, 32> key,
                          std::span<const std::uint8_t> data) {
  Blake3 h = Blake3::keyed(key);
  h.update(data);
  return h.finalize();
}

Blake3Digest blake3_derive_key(std::string_view context, std::span<const std::uint8_t> material) {
  Blake3 h = Blake3::derive_key(context);
  h.update(material);
  return h.finalize();
}

}  // namespace crypto
