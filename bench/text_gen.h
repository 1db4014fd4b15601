// A generator of benchmark texts from a fixed seed, shared by the benchmarks so that each run
// reads the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace bench {

// std::mt19937_64's output is fixed by the standard; the distributions are not, so the
// generator draws its numbers from raw outputs only.
class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  std::uint64_t below(std::uint64_t n) { return rng_() % n; }
  bool chance(unsigned percent) { return below(100) < percent; }

  std::string hex(std::size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    s.reserve(n);
    for (std::size_t i = 0; i < n; ++i) s += kHex[below(16)];
    return s;
  }
  // Standard alphabet, no padding.
  std::string base64(std::size_t n) {
    static constexpr char kB64[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    s.reserve(n);
    for (std::size_t i = 0; i < n; ++i) s += kB64[below(64)];
    return s;
  }
  template <std::size_t N>
  const char* pick(const char* const (&options)[N]) {
    return options[below(N)];
  }

 private:
  std::mt19937_64 rng_;
};

}  // namespace bench
