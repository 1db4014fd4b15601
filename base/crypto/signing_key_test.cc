/*
 * Tests identity_from_pkcs8 against a table of hex PKCS#8 documents, each either read into a key
 * whose public key must equal kPk or refused with an exact error text. It also checks that
 * pkcs8_v1_from_seed writes a document this reader accepts, and that the key it holds signs
 * verifiably. Most rows are built from shared pieces, so each one differs from a good document in
 * one place.
 */
#include "base/crypto/signing_key.h"

#include <gtest/gtest.h>

#include "base/crypto/signature.h"
#include "base/encoding.h"

namespace {

// The seed every document here carries; kPk is the public key the reader must derive from it.
constexpr std::string_view kSeed =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr std::string_view kPk =
    "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8";
// The v1 layout from signing_key.h: the fixed 16-byte prefix, then the seed, so hex_decode gives
// 48 bytes.
const std::string kV1 = "302e020100300506032b657004220420" + std::string(kSeed);

struct DocCase {
  const char* name;
  std::string hex;
  const char* error;  // nullptr: reads, with the public key kPk
};

class Pkcs8Test : public ::testing::TestWithParam<DocCase> {};

TEST_P(Pkcs8Test, ReadsOrRefuses) {
  const auto& c = GetParam();
  // The hex itself must be well formed, so a typo in the table fails here instead of passing as a
  // refusal by the reader.
  auto der = base::hex_decode(c.hex);
  ASSERT_TRUE(der) << c.name;
  auto key = crypto::identity_from_pkcs8(*der);
  if (c.error == nullptr) {
    ASSERT_TRUE(key) << c.name << ": " << key.error().display();
    EXPECT_EQ(base::hex_encode(key->public_key()), kPk);
  } else {
    ASSERT_FALSE(key) << c.name;
    // message() is compared whole, so each expected text includes the "pkcs8: " prefix that
    // pkcs8_error adds.
    EXPECT_EQ(key.error().message(), c.error) << c.name;
  }
}

const std::string kSeedOctets = "04220420" + std::string(kSeed);
// The algorithm identifier with the Ed25519 OID and no parameters; the "parameters" row appends a
// NULL to it and is refused.
const std::string kAlg = "300506032b6570";

// "v1 with key" puts a public key after a version 0 body, which the reader never reads and reports
// as trailing data. The SEC1 and PKCS#1 rows are caught by the tag after the version (04 or 02)
// before its value is checked. "empty" fails on the first tag read.
INSTANTIATE_TEST_SUITE_P(
    Table, Pkcs8Test,
    ::testing::Values(
        DocCase{"v1", kV1, nullptr},
        DocCase{"v2 implicit", "3051020101" + kAlg + kSeedOctets + "812100" + std::string(kPk),
                nullptr},
        DocCase{"v2 explicit", "3053020101" + kAlg + kSeedOctets + "a123032100" + std::string(kPk),
                nullptr},
        DocCase{"v2 one attribute set", "3053020101" + kAlg + kSeedOctets + "a000" + "812100" +
                                            std::string(kPk),
                nullptr},
        DocCase{"v2 wrong key", "3051020101" + kAlg + kSeedOctets + "812100" + std::string(64, 'a'),
                "pkcs8: la llave pública no corresponde a la privada"},
        DocCase{"v2 no key", "302e020101" + kAlg + kSeedOctets, "pkcs8: falta la llave pública"},
        DocCase{"v1 with key", "3051020100" + kAlg + kSeedOctets + "812100" + std::string(kPk),
                "pkcs8: datos tras la llave"},
        DocCase{"version 2", "302e020102" + kAlg + kSeedOctets, "pkcs8: versión no admitida"},
        DocCase{"trailing byte", kV1 + "00", "pkcs8: datos tras el documento"},
        DocCase{"truncated", kV1.substr(0, kV1.size() - 2), "pkcs8: DER truncado"},
        DocCase{"long-form short length", "30812e020100" + kAlg + kSeedOctets,
                "pkcs8: DER no válido"},
        DocCase{"indefinite length", "3080020100" + kAlg + kSeedOctets + "0000",
                "pkcs8: DER no válido"},
        DocCase{"X25519 oid", "302e020100300506032b656e04220420" + std::string(kSeed),
                "pkcs8: el algoritmo no es Ed25519"},
        DocCase{"SEC1 EC key", "3008020101040300aabb", "pkcs8: el algoritmo no es Ed25519"},
        DocCase{"PKCS#1 RSA key", "300a020100020201010201" "03", "pkcs8: el algoritmo no es Ed25519"},
        DocCase{"parameters", "3030020100300706032b65700500" + kSeedOctets,
                "pkcs8: parámetros del algoritmo"},
        DocCase{"31-byte seed", "302d020100" + kAlg + "0421041f" + std::string(kSeed.substr(2)),
                "pkcs8: llave de longitud errónea"},
        DocCase{"empty", "", "pkcs8: DER no válido"}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so "PKCS#1 RSA key" becomes
      // "PKCS_1_RSA_key".
      std::string n = info.param.name;
      for (auto& ch : n) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

TEST(SigningKey, V1DocumentRoundTripsAndSignsVerifiably) {
  auto seed = *base::hex_decode(kSeed);
  auto doc = crypto::pkcs8_v1_from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
  EXPECT_EQ(base::hex_encode(doc.span()), kV1);
  auto key = crypto::identity_from_pkcs8(doc.span());
  ASSERT_TRUE(key);
  auto sig = key->sign(base::as_bytes("hola"));
  EXPECT_TRUE(crypto::verify_signature(key->public_key(), base::as_bytes("hola"), sig));
}

}  // namespace
