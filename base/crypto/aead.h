// Symmetric encryption of the core: XChaCha20-Poly1305 under a 32-byte key, bound to associated
// data. Ciphertext = 24-byte random nonce || ciphertext || 16-byte tag (40 bytes of overhead).
// Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/encoding.h"
#include "base/result.h"

namespace crypto {

inline constexpr std::size_t kAeadNonceLen = 24;
inline constexpr std::size_t kAeadOverhead = 40;

inline constexpr std::string_view kErrSeal = "cifrar";
inline constexpr std::string_view kErrShortCipher = "cifrado corto";
inline constexpr std::string_view kErrDecrypt = "no se pudo descifrar";

// Fails with "cifrar" only if the primitive refuses.
base::Result<base::Bytes> aead_seal(std::span<const std::uint8_t, 32> key,
                                    std::span<const std::uint8_t> plaintext,
                                    std::span<const std::uint8_t> aad);

// "cifrado corto" below 40 bytes; "no se pudo descifrar" for a wrong key, wrong associated data
// or altered bytes.
base::Result<base::Bytes> aead_open(std::span<const std::uint8_t, 32> key,
                                    std::span<const std::uint8_t> ciphertext,
                                    std::span<const std::uint8_t> aad);

// The same sealing into `out`, which must be exactly plaintext.size() + 40 bytes long; for
// callers that lay many sealed pieces out in one buffer.
base::Result<void> aead_seal_to(std::span<const std::uint8_t, 32> key,
                                std::span<const std::uint8_t> plaintext,
                                std::span<const std::uint8_t> aad, std::span<std::uint8_t> out);

// The same opening into `out`, which must be exactly ciphertext.size() - 40 bytes long; its
// contents are undefined after a failure.
base::Result<void> aead_open_to(std::span<const std::uint8_t, 32> key,
                                std::span<const std::uint8_t> ciphertext,
                                std::span<const std::uint8_t> aad, std::span<std::uint8_t> out);

}  // namespace crypto
