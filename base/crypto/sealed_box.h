// Sealed boxes: a secret encrypted to one device's X25519 box key, so that only that device can
// open it; the sender needs only the recipient's public key.
// Box = ephemeral X25519 public key (32) || aead_seal output under
// HKDF-SHA256(salt = ephemeral pk || recipient pk, ikm = X25519 shared secret,
// info "zelmar sealed box v1") -- 72 bytes of overhead. X25519 secrets are clamped (RFC 7748)
// before every use. Pure functions; safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/crypto/secret.h"
#include "base/encoding.h"
#include "base/result.h"

namespace crypto {

using PublicKey = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kSealedBoxOverhead = 72;
inline constexpr std::string_view kSealedBoxInfo = "zelmar sealed box v1";

inline constexpr std::string_view kErrBadX25519 = "llave X25519 no válida";
inline constexpr std::string_view kErrHkdf = "hkdf";
inline constexpr std::string_view kErrShortBox = "sobre corto";

// The public key of a 32-byte X25519 secret (clamped first), as a little-endian u-coordinate.
PublicKey x25519_public(std::span<const std::uint8_t, 32> secret);

// The box's symmetric key; "hkdf" if the derivation fails.
base::Result<Secret> sealed_box_key(std::span<const std::uint8_t, 32> shared,
                                    std::span<const std::uint8_t, 32> ephemeral_pk,
                                    std::span<const std::uint8_t, 32> recipient_pk);

// "llave X25519 no válida" for a recipient key of small order (all-zero shared secret), "hkdf",
// or "cifrar".
base::Result<base::Bytes> sealed_box_seal(std::span<const std::uint8_t, 32> recipient_pk,
                                          std::span<const std::uint8_t> plaintext,
                                          std::span<const std::uint8_t> aad);

// Checks in this order: "sobre corto" (32 bytes or less), "hkdf", "cifrado corto" (below 72),
// "no se pudo descifrar". The plaintext is usually a key, so it comes back as a Secret.
base::Result<Secret> sealed_box_open(std::span<const std::uint8_t, 32> own_secret,
                                     std::span<const std::uint8_t> box,
                                     std::span<const std::uint8_t> aad);

}  // namespace crypto
