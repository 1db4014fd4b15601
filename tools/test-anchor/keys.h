// Ed25519 key pairs of the anchor, its spaces and its ghost devices, and their seed files.
// A seed file is the bare 32-byte seed, mode 0600, created once and read back on restart.
#pragma once

#include <array>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto/secret.h"
#include "base/result.h"

namespace test_anchor {

class KeyPair {
 public:
  static KeyPair from_seed(std::span<const std::uint8_t, 32> seed);
  static KeyPair generate();

  const std::array<std::uint8_t, 32>& public_key() const { return pk_; }
  std::string public_hex() const;
  std::span<const std::uint8_t, 32> seed() const { return sk_.span32(); }
  // The detached signature as 128 lower-case hexadecimal digits.
  std::string sign_hex(std::string_view message) const;

 private:
  KeyPair() : sk_(64) {}
  crypto::Secret sk_;  // libsodium's seed || public key
  std::array<std::uint8_t, 32> pk_{};
};

// The X25519 public key of a box secret derived from a ghost device's signing seed, as hex.
std::string ghost_boxkey(std::span<const std::uint8_t, 32> seed);

// Reads the seed at `path`, or creates it (0600, never overwriting) when there is none.
base::Result<KeyPair> load_or_create_key(const std::filesystem::path& path);

}  // namespace test_anchor
