/*
 * Seals and opens byte strings with libsodium's XChaCha20-Poly1305, putting a random nonce in
 * front of the ciphertext, so a sealed value reads nonce, then ciphertext with its tag. Both
 * functions start libsodium first and report failures as crypto errors.
 */
#include "core/crypto/aead.h"

#include <sodium.h>

#include <string>

#include "core/crypto/sodium.h"

namespace crypto {
namespace {

core::Error crypto_error(std::string_view text) {
  return core::Error(std::string(text), core::ErrorKind::crypto);
}

// libsodium wants a valid pointer even for zero-length input.
const std::uint8_t* ptr(std::span<const std::uint8_t> s) {
  static const std::uint8_t empty = 0;
  return s.empty() ? &empty : s.data();
}

}  // namespace

core::Result<core::Bytes> aead_seal(std::span<const std::uint8_t, 32> key,
                                    std::span<const std::uint8_t> plaintext,
                                    std::span<const std::uint8_t> aad) {
  ensure_sodium();
  // The output holds nonce, plaintext length and the 16-byte tag; e.g. a 5-byte plaintext gives
  // kAeadNonceLen + 5 + 16 bytes.
  core::Bytes out(kAeadNonceLen + plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  // The nonce is written into the first bytes of the output, and that same region is then passed
  // as the encryption nonce.
  randombytes_buf(out.data(), kAeadNonceLen);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kAeadNonceLen, &written,
                                                 ptr(plaintext), plaintext.size(), ptr(aad),
                                                 aad.size(), nullptr, out.data(),
                                                 key.data()) != 0) {
    return core::fail(crypto_error(kErrSeal));
  }
  return out;
}

core::Result<core::Bytes> aead_open(std::span<const std::uint8_t, 32> key,
                                    std::span<const std::uint8_t> ciphertext,
                                    std::span<const std::uint8_t> aad) {
  ensure_sodium();
  // Inputs shorter than kAeadOverhead are rejected before the nonce is split off and the tag
  // length subtracted from the rest.
  if (ciphertext.size() < kAeadOverhead) return core::fail(crypto_error(kErrShortCipher));
  const auto body = ciphertext.subspan(kAeadNonceLen);
  core::Bytes out(body.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long written = 0;
  // An empty plaintext passes a null output pointer.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.empty() ? nullptr : out.data(), &written,
                                                 nullptr, body.data(), body.size(), ptr(aad),
                                                 aad.size(), ciphertext.data(),
                                                 key.data()) != 0) {
    return core::fail(crypto_error(kErrDecrypt));
  }
  return out;
}

}  // namespace crypto
