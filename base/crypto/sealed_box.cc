/*
 * Implements sealed boxes with libsodium. Sealing makes a fresh clamped X25519 key and takes its
 * shared secret with the recipient's key, refusing an all-zero result. It derives the box key with
 * sealed_box_key, encrypts with aead_seal, and puts the ephemeral public key in front. Opening
 * reverses this: it gets the shared secret from its own secret and the box's first 32 bytes,
 * recomputes its own public key so the HKDF salt matches the sender's, and opens the rest with
 * aead_open.
 */
#include "base/crypto/sealed_box.h"

#include <sodium.h>

#include <algorithm>
#include <string>

#include "base/crypto/aead.h"
#include "base/crypto/hkdf.h"
#include "base/crypto/sodium.h"

namespace crypto {
namespace {

base::Error box_error(std::string_view text) {
  return base::Error(std::string(text), base::ErrorKind::crypto);
}

// Clamping clears the low 3 bits and the top bit, and sets bit 254. For example, a secret starting
// 0xFF and ending 0xFF becomes 0xF8 … 0x7F.
Secret clamped(std::span<const std::uint8_t, 32> secret) {
  Secret s(secret);
  s.data()[0] &= 248;
  s.data()[31] &= 127;
  s.data()[31] |= 64;
  return s;
}

// X25519 of a clamped secret and a peer key. libsodium's -1 for an all-zero result is ignored
// here: sealing checks for it itself, and opening must not (a box is refused only by its tag).
Secret shared_secret(const Secret& own, std::span<const std::uint8_t, 32> peer) {
  Secret out(32);
  const int ignored = crypto_scalarmult_curve25519(out.data(), own.data(), peer.data());
  (void)ignored;
  return out;
}

}  // namespace

// The secret is clamped here too, so the public key matches the one sealed_box_open derives from
// the same raw secret.
PublicKey x25519_public(std::span<const std::uint8_t, 32> secret) {
  ensure_sodium();
  Secret s = clamped(secret);
  PublicKey pk{};
  crypto_scalarmult_curve25519_base(pk.data(), s.data());
  return pk;
}

base::Result<Secret> sealed_box_key(std::span<const std::uint8_t, 32> shared,
                                    std::span<const std::uint8_t, 32> ephemeral_pk,
                                    std::span<const std::uint8_t, 32> recipient_pk) {
  // The salt is the ephemeral key followed by the recipient key, which ties the derived key to
  // both public keys.
  std::array<std::uint8_t, 64> salt{};
  std::copy(ephemeral_pk.begin(), ephemeral_pk.end(), salt.begin());
  std::copy(recipient_pk.begin(), recipient_pk.end(), salt.begin() + 32);
  auto okm = hkdf_sha256(shared, salt, base::as_bytes(kSealedBoxInfo), 32);
  // Whatever error HKDF returns, it is replaced with the fixed "hkdf" text.
  if (!okm) return base::fail(box_error(kErrHkdf));
  Secret key(*okm);
  // The HKDF output has been copied into a Secret, so the temporary copy is zeroed.
  sodium_memzero(okm->data(), okm->size());
  return key;
}

base::Result<base::Bytes> sealed_box_seal(std::span<const std::uint8_t, 32> recipient_pk,
                                          std::span<const std::uint8_t> plaintext,
                                          std::span<const std::uint8_t> aad) {
  ensure_sodium();
  Secret eph_raw(32);
  randombytes_buf(eph_raw.data(), 32);
  Secret eph = clamped(eph_raw.span32());
  PublicKey eph_pk{};
  crypto_scalarmult_curve25519_base(eph_pk.data(), eph.data());
  Secret shared = shared_secret(eph, recipient_pk);
  // An all-zero shared secret comes from a recipient key of small order, and sealing to it would
  // give a key anyone could compute.
  if (sodium_is_zero(shared.data(), shared.size())) {
    return base::fail(box_error(kErrBadX25519));
  }
  auto key = sealed_box_key(shared.span32(), eph_pk, recipient_pk);
  if (!key) return base::fail(key.error());
  auto sealed = aead_seal(key->span32(), plaintext, aad);
  if (!sealed) return base::fail(sealed.error());
  // Box layout: 32 bytes of ephemeral public key, then the AEAD output.
  base::Bytes out(eph_pk.begin(), eph_pk.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

base::Result<Secret> sealed_box_open(std::span<const std::uint8_t, 32> own_secret,
                                     std::span<const std::uint8_t> box,
                                     std::span<const std::uint8_t> aad) {
  ensure_sodium();
  // A box of 32 bytes or fewer has no ciphertext after the ephemeral key.
  if (box.size() <= 32) return base::fail(box_error(kErrShortBox));
  const auto eph_pk = box.first<32>();
  Secret own = clamped(own_secret);
  Secret shared = shared_secret(own, eph_pk);
  PublicKey own_pk{};
  // The recipient's public key is recomputed from its own clamped secret, because the sender put
  // the recipient key into the salt.
  crypto_scalarmult_curve25519_base(own_pk.data(), own.data());
  auto key = sealed_box_key(shared.span32(), eph_pk, own_pk);
  if (!key) return base::fail(key.error());
  if (box.size() < kSealedBoxOverhead) return base::fail(box_error(kErrShortCipher));
  auto plain = aead_open(key->span32(), box.subspan(32), aad);
  if (!plain) return base::fail(plain.error());
  Secret out(*plain);
  // aead_open's plaintext has been copied into a Secret, so the temporary copy is zeroed.
  sodium_memzero(plain->data(), plain->size());
  return out;
}

}  // namespace crypto
