// Ed25519 signing keys and their PKCS#8 documents (RFC 5958, RFC 8410).
//
// Our own DER code reads the two layouts an Ed25519 document comes in, strictly (definite
// minimal lengths, nothing after the document):
//   v1: 30 2e 02 01 00 30 05 06 03 2b 65 70 04 22 04 20 || seed
//   v2: version 1, optional [0] attributes, then the public key as [1] (implicit, 81 21 00 || pk,
//       or explicit, a1 23 03 21 00 || pk), which must be the seed's.
// New documents are written as v1, the form every reader (OpenSSL 3.0 included) understands.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/crypto/sealed_box.h"
#include "base/crypto/secret.h"
#include "base/result.h"

namespace crypto {

using Signature = std::array<std::uint8_t, 64>;

// The reason given when the document is well formed but holds a key of another algorithm; the
// network identity reports that case with its own text.
inline constexpr std::string_view kPkcs8NotEd25519 = "pkcs8: el algoritmo no es Ed25519";

// An Ed25519 key pair: libsodium's 64-byte secret (seed || public key). Not copyable; the
// secret is wiped when the key goes away.
class SigningKey {
 public:
  // From a 32-byte seed (crypto_sign_seed_keypair).
  static SigningKey from_seed(std::span<const std::uint8_t, 32> seed);

  const PublicKey& public_key() const { return public_key_; }
  std::span<const std::uint8_t, 32> seed() const {
    return std::span<const std::uint8_t, 32>(secret_.data(), 32);
  }
  Signature sign(std::span<const std::uint8_t> message) const;

 private:
  SigningKey() : secret_(64) {}
  Secret secret_;
  PublicKey public_key_{};
};

// Reads a PKCS#8 document; errors are "pkcs8: " + the reason.
base::Result<SigningKey> identity_from_pkcs8(std::span<const std::uint8_t> der);

// The v1 document of a seed.
Secret pkcs8_v1_from_seed(std::span<const std::uint8_t, 32> seed);

}  // namespace crypto
