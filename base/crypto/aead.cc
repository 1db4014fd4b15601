/*
 * Seals and opens with libsodium's XChaCha20-Poly1305, laying out each ciphertext as a fresh
 * random nonce followed by libsodium's ciphertext and tag. The _to functions require a caller
 * buffer of exact size and write into it. aead_seal and aead_open size a Bytes buffer so that
 * check passes, then delegate. Every failure becomes a base::Error of kind crypto carrying one of
 * the header's messages.
 */
#include "base/crypto/aead.h"

#include <sodium.h>

#include <string>

#include "base/crypto/sodium.h"

namespace crypto {
namespace {

base::Error crypto_error(std::string_view text) {
  return base::Error(std::string(text), base::ErrorKind::crypto);
}

// libsodium wants a valid pointer even for zero-length input.
const std::uint8_t* ptr(std::span<const std::uint8_t> s) {
  // A static byte gives a stable non-null address to hand over when the span is empty.
  static const std::uint8_t empty = 0;
  return s.empty() ? &empty : s.data();
}

}  // namespace

base::Result<void> aead_seal_to(std::span<const std::uint8_t, 32> key,
                                std::span<const std::uint8_t> plaintext,
                                std::span<const std::uint8_t> aad, std::span<std::uint8_t> out) {
  ensure_sodium();
  // For a 10-byte plaintext, out must be exactly 50 bytes: 24 of nonce, 10 of ciphertext and 16 of
  // tag.
  if (out.size() != plaintext.size() + kAeadOverhead) return base::fail(crypto_error(kErrSeal));
  randombytes_buf(out.data(), kAeadNonceLen);
  unsigned long long written = 0;
  // The ciphertext and tag are written after the nonce, and the nonce is read back from the first
  // 24 bytes of out.
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kAeadNonceLen, &written,
                                                 ptr(plaintext), plaintext.size(), ptr(aad),
                                                 aad.size(), nullptr, out.data(),
                                                 key.data()) != 0) {
    return base::fail(crypto_error(kErrSeal));
  }
  return {};
}

base::Result<base::Bytes> aead_seal(std::span<const std::uint8_t, 32> key,
                                    std::span<const std::uint8_t> plaintext,
                                    std::span<const std::uint8_t> aad) {
  base::Bytes out(plaintext.size() + kAeadOverhead);
  if (auto s = aead_seal_to(key, plaintext, aad, out); !s) return base::fail(std::move(s).error());
  return out;
}

base::Result<void> aead_open_to(std::span<const std::uint8_t, 32> key,
                                std::span<const std::uint8_t> ciphertext,
                                std::span<const std::uint8_t> aad, std::span<std::uint8_t> out) {
  ensure_sodium();
  // This is checked before the subtraction below, which would otherwise wrap around on unsigned
  // sizes.
  if (ciphertext.size() < kAeadOverhead) return base::fail(crypto_error(kErrShortCipher));
  if (out.size() != ciphertext.size() - kAeadOverhead) return base::fail(crypto_error(kErrDecrypt));
  // The nonce stays in the first 24 bytes and is passed as ciphertext.data(), so body holds only
  // the ciphertext and tag.
  const auto body = ciphertext.subspan(kAeadNonceLen);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.empty() ? nullptr : out.data(), &written,
                                                 nullptr, body.data(), body.size(), ptr(aad),
                                                 aad.size(), ciphertext.data(),
                                                 key.data()) != 0) {
    return base::fail(crypto_error(kErrDecrypt));
  }
  return {};
}

base::Result<base::Bytes> aead_open(std::span<const std::uint8_t, 32> key,
                                    std::span<const std::uint8_t> ciphertext,
                                    std::span<const std::uint8_t> aad) {
  // The check is repeated here because the buffer size is computed before aead_open_to gets a
  // chance to refuse a short input.
  if (ciphertext.size() < kAeadOverhead) return base::fail(crypto_error(kErrShortCipher));
  base::Bytes out(ciphertext.size() - kAeadOverhead);
  if (auto o = aead_open_to(key, ciphertext, aad, out); !o) return base::fail(std::move(o).error());
  return out;
}

}  // namespace crypto
