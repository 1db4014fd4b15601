/*
 * Exercises the AEAD, X25519 public-key derivation, sealed boxes and signature verification
 * against fixed vectors and hand-built malformed inputs. Each refusal is asserted by its exact
 * error message. The sizes pin each format: 40 bytes of AEAD overhead and 72 bytes of sealed-box
 * overhead.
 */
#include "base/crypto/aead.h"

#include <gtest/gtest.h>

#include "base/crypto/sealed_box.h"
#include "base/crypto/signature.h"
#include "base/crypto/testing.h"
#include "base/encoding.h"

namespace {

using base::as_bytes;

// Builds a 32-byte key with every byte set to fill, so distinct fills give distinct keys.
std::array<std::uint8_t, 32> key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> k{};
  k.fill(fill);
  return k;
}

using crypto::testing::arr32;
using crypto::testing::unhex;

TEST(Aead, EmptyPlaintextRoundTripsAndShortInputIsRefused) {
  const auto key = key_of(7);
  auto ct = crypto::aead_seal(key, {}, as_bytes("ctx"));
  ASSERT_TRUE(ct);
  // An empty plaintext leaves only the 40 bytes of overhead.
  ASSERT_EQ(ct->size(), 40u);
  auto pt = crypto::aead_open(key, *ct, as_bytes("ctx"));
  ASSERT_TRUE(pt);
  EXPECT_TRUE(pt->empty());
  // Dropping one byte leaves 39, below the 40-byte minimum, so the length check answers before any
  // decryption.
  ct->pop_back();
  EXPECT_EQ(crypto::aead_open(key, *ct, as_bytes("ctx")).error().message(), "cifrado corto");
}

TEST(Aead, WrongKeyAadOrAlteredByteFails) {
  const auto key = key_of(7);
  auto ct = *crypto::aead_seal(key, as_bytes("hola"), as_bytes("a"));
  EXPECT_EQ(crypto::aead_open(key, ct, as_bytes("b")).error().message(), "no se pudo descifrar");
  EXPECT_EQ(crypto::aead_open(key_of(8), ct, as_bytes("a")).error().message(),
            "no se pudo descifrar");
  // With a 4-byte plaintext the tag spans bytes 28 to 43, so byte 30 flips a tag bit.
  ct[30] ^= 1;
  EXPECT_EQ(crypto::aead_open(key, ct, as_bytes("a")).error().message(), "no se pudo descifrar");
}

TEST(X25519, Rfc7748PublicKeys) {
  EXPECT_EQ(base::hex_encode(crypto::x25519_public(
                arr32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"))),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(base::hex_encode(crypto::x25519_public(
                arr32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"))),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
}

// A fixed secret of 0x42 bytes and its derived public key, shared by every sealed-box test.
class SealedBoxTest : public ::testing::Test {
 protected:
  std::array<std::uint8_t, 32> secret_ = key_of(0x42);
  crypto::PublicKey pk_ = crypto::x25519_public(secret_);
};

TEST_F(SealedBoxTest, SizesAndRoundTrip) {
  auto empty = *crypto::sealed_box_seal(pk_, {}, as_bytes("aad"));
  // An empty plaintext gives 72 bytes, 32 more than the AEAD's own 40.
  EXPECT_EQ(empty.size(), 72u);
  auto opened = crypto::sealed_box_open(secret_, empty, as_bytes("aad"));
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());

  const auto k = key_of(9);
  auto box = *crypto::sealed_box_seal(pk_, k, as_bytes("aad"));
  // Sealing the 32-byte key adds the same overhead: 32 + 72 = 104.
  EXPECT_EQ(box.size(), 104u);
  auto back = crypto::sealed_box_open(secret_, box, as_bytes("aad"));
  ASSERT_TRUE(back);
  EXPECT_TRUE(std::equal(k.begin(), k.end(), back->data(), back->data() + back->size()));
  // Two seals of the same input differ, so each seal draws fresh randomness.
  EXPECT_NE(box, *crypto::sealed_box_seal(pk_, k, as_bytes("aad")));
  EXPECT_EQ(crypto::sealed_box_open(secret_, box, as_bytes("other")).error().message(),
            "no se pudo descifrar");
}

TEST_F(SealedBoxTest, ShortBoxesByLength) {
  auto box = *crypto::sealed_box_seal(pk_, {}, as_bytes(""));
  // Boxes of up to 32 bytes are refused as "sobre corto", while the next loop's lengths of 33 to
  // 71, still under the 72-byte minimum, are refused as "cifrado corto".
  for (std::size_t n : {0u, 1u, 32u}) {
    EXPECT_EQ(crypto::sealed_box_open(secret_, std::span(box).first(n), {}).error().message(),
              "sobre corto")
        << n;
  }
  for (std::size_t n : {33u, 56u, 71u}) {
    EXPECT_EQ(crypto::sealed_box_open(secret_, std::span(box).first(n), {}).error().message(),
              "cifrado corto")
        << n;
  }
}

TEST_F(SealedBoxTest, SmallOrderRecipientIsRefused) {
  const std::array<std::uint8_t, 32> zero{};
  // An all-zero recipient key is refused at sealing time, before any encryption.
  EXPECT_EQ(crypto::sealed_box_seal(zero, as_bytes("k"), {}).error().message(),
            "llave X25519 no válida");
  // An all-zero ephemeral key in a received box is refused by its tag, not by a shared-secret
  // check.
  base::Bytes forged(80, 0);
  // 80 zero bytes pass both length checks, so the refusal comes from tag verification.
  EXPECT_EQ(crypto::sealed_box_open(secret_, forged, {}).error().message(),
            "no se pudo descifrar");
}

// RFC 8032 test 2: one-byte message 0x72.
constexpr std::string_view kRfc8032Pk =
    "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
constexpr std::string_view kRfc8032Sig =
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
    "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00";

TEST(VerifySignature, AcceptsValidAndRefusesEachFault) {
  const auto pk = arr32(kRfc8032Pk);
  const auto sig = unhex(kRfc8032Sig);
  const base::Bytes msg{0x72};
  EXPECT_TRUE(crypto::verify_signature(pk, msg, sig));

  // The identity point: under the ordinary check, R = identity, S = 0 would verify any message.
  auto identity = arr32("0100000000000000000000000000000000000000000000000000000000000000");
  // R takes the same 32 bytes as the identity key above, and S is all zero.
  base::Bytes forged(64, 0);
  forged[0] = 1;
  EXPECT_EQ(crypto::verify_signature(identity, msg, forged).error().message(),
            "llave pública no válida");

  // Signatures must be exactly 64 bytes, so both one byte short and one byte long are refused for
  // length.
  for (std::size_t n : {63u, 65u}) {
    base::Bytes s = sig;
    s.resize(n);
    EXPECT_EQ(crypto::verify_signature(pk, msg, s).error().message(),
              "firma de longitud errónea");
  }

  // A valid signature checked against a different one-byte message fails verification.
  const base::Bytes other{0x73};
  EXPECT_EQ(crypto::verify_signature(pk, other, sig).error().message(), "firma no válida");

  // S + l: the same point equation, a non-canonical scalar.
  const auto ell = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  base::Bytes big = sig;
  unsigned carry = 0;
  // Adds ell into the S half, bytes 32 to 63, as little-endian numbers with a byte carry.
  for (int i = 0; i < 32; ++i) {
    unsigned v = big[32 + i] + ell[i] + carry;
    big[32 + i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  EXPECT_EQ(crypto::verify_signature(pk, msg, big).error().message(), "firma no válida");

  // Replaces R with the same 32-byte pattern as the identity key while keeping the valid S.
  base::Bytes small_r = sig;
  std::fill(small_r.begin(), small_r.begin() + 32, 0);
  small_r[0] = 1;
  EXPECT_EQ(crypto::verify_signature(pk, msg, small_r).error().message(), "firma no válida");
}

}  // namespace
