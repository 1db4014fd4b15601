// BLAKE3 (ours, with the processor's best vector unit, and each backend alone) against
// libsodium's BLAKE2b-256 (crypto_generichash) over 1 MiB.
// Target: BLAKE3 at 3x BLAKE2b's throughput or better in a Release build.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdint>
#include <vector>

#include "base/crypto/blake3.h"
#include "base/crypto/sodium.h"

namespace {

// 1 << 20 bytes is 1 MiB.
constexpr std::size_t kInputLen = 1 << 20;

const std::vector<std::uint8_t>& input() {
  static const std::vector<std::uint8_t> data = [] {
    std::vector<std::uint8_t> v(kInputLen);
    // A fixed byte pattern (i mod 251), built once and shared by all three benchmarks.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i % 251);
    return v;
  }();
  return data;
}

void BM_Blake3_1MiB(benchmark::State& state) {
  const auto& data = input();
  for (auto _ : state) {
    crypto::Blake3Digest digest = crypto::blake3(data);
    benchmark::DoNotOptimize(digest);
  }
  // Reporting bytes per run lets the library print throughput, which is what the target is stated
  // in.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kInputLen);
}
BENCHMARK(BM_Blake3_1MiB);

void BM_Blake3_1MiB_Backend(benchmark::State& state) {
  // The backend in use is saved and restored at the end, so later benchmarks get the automatic
  // choice again.
  const crypto::Blake3Backend saved = crypto::blake3_backend();
  // DenseRange(0, 2) passes 0, 1 and 2; set_blake3_backend returns false when the processor lacks
  // that backend, and the run is skipped.
  if (!crypto::set_blake3_backend(static_cast<crypto::Blake3Backend>(state.range(0)))) {
    state.SkipWithError("the processor lacks this backend");
    return;
  }
  const auto& data = input();
  for (auto _ : state) {
    crypto::Blake3Digest digest = crypto::blake3(data);
    benchmark::DoNotOptimize(digest);
  }
  crypto::set_blake3_backend(saved);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kInputLen);
}
// 0 portable, 1 SSE4.1, 2 AVX2.
BENCHMARK(BM_Blake3_1MiB_Backend)->DenseRange(0, 2);

void BM_Blake2b256_Sodium_1MiB(benchmark::State& state) {
  // libsodium is set up once before hashing.
  crypto::ensure_sodium();
  const auto& data = input();
  unsigned char digest[32];
  for (auto _ : state) {
    // A 32-byte BLAKE2b digest with no key, over the same 1 MiB input.
    crypto_generichash(digest, sizeof digest, data.data(), data.size(), nullptr, 0);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kInputLen);
}
BENCHMARK(BM_Blake2b256_Sodium_1MiB);

}  // namespace

BENCHMARK_MAIN();
