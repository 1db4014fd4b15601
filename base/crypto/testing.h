// Hex helpers of the crypto tests, whose vectors are written as hex text.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"

namespace crypto::testing {

// The bytes of well-formed hex text.
inline base::Bytes unhex(std::string_view h) { return *base::hex_decode(h); }

// The first 32 bytes of well-formed hex text, zero-filled when it is shorter.
inline std::array<std::uint8_t, 32> arr32(std::string_view h) {
  auto b = unhex(h);
  std::array<std::uint8_t, 32> out{};
  std::copy_n(b.begin(), std::min(b.size(), out.size()), out.begin());
  return out;
}

inline std::string hex(std::span<const std::uint8_t> b) { return base::hex_encode(b); }

}  // namespace crypto::testing
