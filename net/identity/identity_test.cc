/*
 * Checks that one PKCS#8 document always gives the same key and short id, and that the certificate
 * carries that key. It also covers how bad input is reported and the short id's alphabet and
 * display form.
 */
#include "net/identity/identity.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/crypto/signing_key.h"

namespace {

crypto::Secret v1_document(std::uint8_t first) {
  // The seed bytes are first, first+1, ..., first+31, so the document is deterministic and
  // expected values can be fixed.
  std::array<std::uint8_t, 32> seed{};
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(first + i);
  return crypto::pkcs8_v1_from_seed(seed);
}

TEST(Identity, SameDocumentGivesSameKeyAndTheCertificateCarriesIt) {
  auto doc = v1_document(0);
  auto a = identity::identity_from_pkcs8(doc.span());
  auto b = identity::identity_from_pkcs8(doc.span());
  ASSERT_TRUE(a) << a.error().display();
  ASSERT_TRUE(b);
  EXPECT_EQ(a->public_key, b->public_key);
  EXPECT_EQ(base::hex_encode(a->public_key),
            "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8");
  EXPECT_EQ(identity::short_id(a->public_key), "AS3NN9TMCD3MR0M5");
  auto key = identity::ed25519_key_from_cert(a->cert_der);
  ASSERT_TRUE(key) << key.error().display();
  EXPECT_EQ(*key, a->public_key);
  // Fresh serials: two certificates of one key differ.
  EXPECT_NE(a->cert_der, b->cert_der);
  EXPECT_EQ(base::hex_encode(a->pkcs8->span()), base::hex_encode(doc.span()));
}

TEST(Identity, RandomBytesAreNotAKeyDocument) {
  base::Bytes junk(48);
  randombytes_buf(junk.data(), junk.size());
  auto id = identity::identity_from_pkcs8(junk);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "llave PKCS#8");
  ASSERT_NE(id.error().cause(), nullptr);
  // rfind(prefix, 0) == 0 tests whether the cause's message starts with the prefix.
  EXPECT_EQ(id.error().cause()->message().rfind("pkcs8: ", 0), 0u);
}

TEST(ShortId, AlphabetLengthAndDisplayForm) {
  for (int i = 0; i < 50; ++i) {
    std::array<std::uint8_t, 32> pk{};
    randombytes_buf(pk.data(), pk.size());
    const auto id = identity::short_id(pk);
    ASSERT_EQ(id.size(), 16u);
    // Over 50 random keys, every id must be 16 characters of the alphabet, displayed as 19 with
    // dashes at 4, 9 and 14.
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos) << id;
    const auto shown = identity::format_short_id(id);
    ASSERT_EQ(shown.size(), 19u);
    EXPECT_TRUE(shown[4] == '-' && shown[9] == '-' && shown[14] == '-') << shown;
  }
  EXPECT_EQ(identity::format_short_id("ABCDEF"), "ABCD-EF");
  EXPECT_EQ(identity::format_short_id(""), "");
}

TEST(CertKey, TruncatedDerIsACertificateError) {
  auto id = *identity::identity_from_pkcs8(v1_document(1).span());
  // The first 40 bytes of a valid certificate fail at import, so the error carries the
  // "certificado: " prefix.
  auto cut = base::Bytes(id.cert_der.begin(), id.cert_der.begin() + 40);
  auto key = identity::ed25519_key_from_cert(cut);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().display().rfind("certificado: ", 0), 0u) << key.error().display();
}

}  // namespace
