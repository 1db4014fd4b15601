// BLAKE3 (our own implementation): plain hash, keyed hash and key derivation, with 32-byte
// output. Incremental: any split of the input into update() calls gives the same digest. Runs of
// whole chunks are hashed 8 or 4 at a time with AVX2 or SSE4.1 where the processor has them,
// chosen once at run time; the portable code serves the rest. Checked against b3sum.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace crypto {

using Blake3Digest = std::array<std::uint8_t, 32>;

// The code that hashes many chunks at once, in order of preference.
enum class Blake3Backend { portable, sse41, avx2 };
Blake3Backend blake3_backend();
// For tests and benchmarks: hash with `backend` from now on, in every thread. False (and no
// change) where the processor lacks it.
bool set_blake3_backend(Blake3Backend backend);

class Blake3 {
 public:
  Blake3();                                                  // plain hash
  static Blake3 keyed(std::span<const std::uint8_t, 32> key);  // keyed hash
  static Blake3 derive_key(std::string_view context);          // key derivation mode

  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data);
  Blake3Digest finalize() const;  // may be called more than once; update() may continue after

  // The state may hold a key or secret input: it is wiped when the hasher goes away.
  Blake3(const Blake3&) = default;
  Blake3& operator=(const Blake3&) = default;
  ~Blake3();

 private:
  using Words = std::array<std::uint32_t, 8>;

  // A chunk is 1024 bytes; the chaining values of finished subtrees wait on a stack, one per
  // set bit of the count of finished chunks, so 54 entries cover 2^64 bytes of input.
  static constexpr std::size_t kBlockLen = 64;
  static constexpr std::size_t kChunkLen = 1024;
  static constexpr std::size_t kMaxDepth = 54;
  // The most chunks hashed as one subtree straight from the input (64 KiB).
  static constexpr std::size_t kMaxSubtreeChunks = 64;

  Blake3(const Words& key, std::uint32_t flags);
  std::size_t chunk_len() const { return blocks_compressed_ * kBlockLen + block_len_; }
  void update_chunk(const std::uint8_t* data, std::size_t len);
  Words hash_subtree(const std::uint8_t* p, std::size_t chunks) const;
  void push_chunk_cv(Words cv, std::uint64_t total_chunks);

  Words key_;            // the IV, the key, or the key derived from the context
  std::uint32_t flags_;  // 0, KEYED_HASH or DERIVE_KEY_MATERIAL
  // The current chunk: its chaining value so far, its index, and its last (unprocessed) block.
  Words chunk_cv_;
  std::uint64_t chunk_counter_ = 0;
  std::array<std::uint8_t, kBlockLen> block_{};
  std::uint8_t block_len_ = 0;
  std::uint8_t blocks_compressed_ = 0;
  // Chaining values of finished subtrees, oldest (largest) first.
  std::array<Words, kMaxDepth> cv_stack_{};
  std::uint8_t cv_stack_len_ = 0;
};

Blake3Digest blake3(std::span<const std::uint8_t> data);
Blake3Digest blake3_keyed(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> data);
Blake3Digest blake3_derive_key(std::string_view context, std::span<const std::uint8_t> material);

}  // namespace crypto
