/*
 * Verifies a detached Ed25519 signature with libsodium after first checking that the public key is
 * a valid curve point and that the signature is crypto_sign_BYTES long; each failure returns a
 * crypto error with its own text.
 */
#include "core/crypto/signature.h"

#include <sodium.h>

#include <string>

#include "core/crypto/sodium.h"

namespace crypto {

core::Result<void> verify_signature(std::span<const std::uint8_t, 32> public_key,
                                    std::span<const std::uint8_t> message,
                                    std::span<const std::uint8_t> signature) {
  ensure_sodium();
  if (crypto_core_ed25519_is_valid_point(public_key.data()) != 1) {
    return core::fail(core::Error(std::string(kErrBadPublicKey), core::ErrorKind::crypto));
  }
  if (signature.size() != crypto_sign_BYTES) {
    return core::fail(core::Error(std::string(kErrSigLength), core::ErrorKind::crypto));
  }
  // An empty message still hands libsodium a non-null pointer.
  static const std::uint8_t empty = 0;
  if (crypto_sign_verify_detached(signature.data(), message.empty() ? &empty : message.data(),
                                  message.size(), public_key.data()) != 0) {
    return core::fail(core::Error(std::string(kErrBadSignature), core::ErrorKind::crypto));
  }
  return {};
}

}  // namespace crypto
