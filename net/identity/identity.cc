/*
 * Builds and reads device identities with libsodium and GnuTLS. identity_from_pkcs8 parses an
 * Ed25519 key, names it with short_id and wraps it in a new self-signed certificate.
 * ed25519_key_from_cert recovers a peer's raw key from such a certificate. The Crt, Privkey and
 * Pubkey holders release their GnuTLS objects in their destructors, so the early error returns do
 * not need their own cleanup.
 */
#include "net/identity/identity.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sodium.h>

#include <array>
#include <cstring>

#include "base/crypto/signing_key.h"
#include "base/crypto/sodium.h"

namespace identity {
namespace {

// 32 symbols, one for each 5-bit value; I, L, O and U are left out.
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

base::Error gnutls_error(int rc) { return base::Error(gnutls_strerror(rc), base::ErrorKind::net); }

gnutls_datum_t datum(std::span<const std::uint8_t> b) {
  // A non-owning view: the datum points into b, which must outlive it.
  return {const_cast<unsigned char*>(b.data()), static_cast<unsigned int>(b.size())};
}

struct Crt {
  gnutls_x509_crt_t crt = nullptr;
  ~Crt() {
    if (crt) gnutls_x509_crt_deinit(crt);
  }
};
struct Privkey {
  gnutls_privkey_t key = nullptr;
  ~Privkey() {
    if (key) gnutls_privkey_deinit(key);
  }
};
struct Pubkey {
  gnutls_pubkey_t key = nullptr;
  ~Pubkey() {
    if (key) gnutls_pubkey_deinit(key);
  }
};

// A positive 16-byte serial whose DER integer needs no leading zero.
std::array<std::uint8_t, 16> random_serial() {
  std::array<std::uint8_t, 16> s{};
  randombytes_buf(s.data(), s.size());
  // Clearing the top bit keeps the integer positive, and a zero first byte becomes 1, so the first
  // byte is 0x01 to 0x7F and the DER integer stays exactly 16 bytes.
  s[0] &= 0x7f;
  if (s[0] == 0) s[0] = 1;
  return s;
}

base::Result<base::Bytes> make_certificate(const crypto::SigningKey& key, const std::string& cn) {
  Privkey priv;
  int rc = gnutls_privkey_init(&priv.key);
  if (rc < 0) return base::fail(gnutls_error(rc));
  gnutls_datum_t x = datum(key.public_key());
  gnutls_datum_t k = datum(key.seed());
  // Ed25519 has no y coordinate, so only x, the public key, and k, the seed, are passed.
  rc = gnutls_privkey_import_ecc_raw(priv.key, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  if (rc < 0) return base::fail(gnutls_error(rc));

  Pubkey pub;
  if ((rc = gnutls_pubkey_init(&pub.key)) < 0) return base::fail(gnutls_error(rc));
  // The certificate's public key is taken from the imported private key, so the two always match.
  if ((rc = gnutls_pubkey_import_privkey(pub.key, priv.key, 0, 0)) < 0) {
    return base::fail(gnutls_error(rc));
  }

  Crt c;
  if ((rc = gnutls_x509_crt_init(&c.crt)) < 0) return base::fail(gnutls_error(rc));
  const auto serial = random_serial();
  // The calls run in order while the array is initialised, so signing comes last, after every
  // field is set; the error codes are checked only after all have run, and the first negative one
  // is reported.
  const int steps[] = {
      gnutls_x509_crt_set_version(c.crt, 3),
      gnutls_x509_crt_set_serial(c.crt, serial.data(), serial.size()),
      gnutls_x509_crt_set_dn_by_oid(c.crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                    static_cast<unsigned>(cn.size())),
      gnutls_x509_crt_set_issuer_dn_by_oid(c.crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                           static_cast<unsigned>(cn.size())),
      gnutls_x509_crt_set_subject_alt_name(c.crt, GNUTLS_SAN_DNSNAME, kSanName.data(),
                                           static_cast<unsigned>(kSanName.size()),
                                           GNUTLS_FSAN_SET),
      gnutls_x509_crt_set_activation_time(c.crt, static_cast<time_t>(kNotBefore)),
      gnutls_x509_crt_set_expiration_time(c.crt, static_cast<time_t>(kNotAfter)),
      gnutls_x509_crt_set_pubkey(c.crt, pub.key),
      gnutls_x509_crt_privkey_sign(c.crt, c.crt, priv.key, GNUTLS_DIG_UNKNOWN, 0),
  };
  for (int step : steps) {
    if (step < 0) return base::fail(gnutls_error(step));
  }
  gnutls_datum_t out{};
  // export2 allocates out.data; its bytes are copied into der, then freed with gnutls_free.
  if ((rc = gnutls_x509_crt_export2(c.crt, GNUTLS_X509_FMT_DER, &out)) < 0) {
    return base::fail(gnutls_error(rc));
  }
  base::Bytes der(out.data, out.data + out.size);
  gnutls_free(out.data);
  return der;
}

}  // namespace

base::Result<Identity> identity_from_pkcs8(std::span<const std::uint8_t> pkcs8) {
  auto key = crypto::identity_from_pkcs8(pkcs8);
  if (!key) {
    // The not-Ed25519 case is recognised by the reader's message text and reported without a
    // cause; any other reader error is wrapped under kErrPkcs8.
    if (key.error().message() == crypto::kPkcs8NotEd25519) {
      return base::fail(base::Error(std::string(kErrNotEd25519), base::ErrorKind::crypto));
    }
    return base::fail(base::Error::wrap(std::string(kErrPkcs8), key.error(),
                                        base::ErrorKind::crypto));
  }
  // The CN is this key's short id, so one document always gives the same name, while each call
  // gets a new random serial.
  auto cert = make_certificate(*key, short_id(key->public_key()));
  if (!cert) return base::fail(cert.error());
  Identity id;
  id.pkcs8 = std::make_shared<const crypto::Secret>(pkcs8);
  id.cert_der = std::move(*cert);
  id.public_key = key->public_key();
  return id;
}

std::string short_id(std::span<const std::uint8_t, 32> public_key) {
  crypto::ensure_sodium();
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> d{};
  crypto_hash_sha256(d.data(), public_key.data(), public_key.size());
  // 80 bits, read five at a time from the most significant end.
  std::string out;
  out.reserve(16);
  for (int i = 0; i < 16; ++i) {
    // Example: i = 1 gives bit = 5; d[0] and d[1] form a 16-bit window, and shifting right by 11 -
    // 5 = 6 leaves bits 5 to 9. At i = 15, bit = 75 reads d[9] and d[10] with a shift of 8, so
    // d[10] is shifted out entirely.
    const int bit = i * 5;  // offset from the most significant bit of d[0]
    unsigned v = (static_cast<unsigned>(d[bit / 8]) << 8) | d[bit / 8 + 1];
    v = (v >> (11 - bit % 8)) & 31;
    out += kAlphabet[v];
  }
  return out;
}

std::string format_short_id(std::string_view id) {
  std::string out;
  for (std::size_t i = 0; i < id.size(); i += 4) {
    // Groups of four without padding: "ABCDEF" gives "ABCD-EF" and an empty id gives "".
    if (i > 0) out += '-';
    out += id.substr(i, 4);
  }
  return out;
}

base::Result<crypto::PublicKey> ed25519_key_from_cert(std::span<const std::uint8_t> der) {
  Crt c;
  int rc = gnutls_x509_crt_init(&c.crt);
  if (rc < 0) return base::fail(gnutls_error(rc));
  gnutls_datum_t in = datum(der);
  if ((rc = gnutls_x509_crt_import(c.crt, &in, GNUTLS_X509_FMT_DER)) < 0) {
    return base::fail(base::Error::wrap(std::string(kErrCertificate), gnutls_error(rc),
                                        base::ErrorKind::net));
  }
  // Only the key algorithm is checked here; neither the signature nor the dates are looked at.
  if (gnutls_x509_crt_get_pk_algorithm(c.crt, nullptr) != GNUTLS_PK_EDDSA_ED25519) {
    return base::fail(base::Error(std::string(kErrCertNotEd25519), base::ErrorKind::net));
  }
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{}, y{};
  rc = gnutls_x509_crt_get_pk_ecc_raw(c.crt, &curve, &x, &y);
  // Both datums are freed on every path; a key whose x is not 32 bytes is refused in the same way
  // as a failed read.
  if (rc < 0 || x.size != 32) {
    gnutls_free(x.data);
    gnutls_free(y.data);
    return base::fail(base::Error(std::string(kErrCertKeyLength), base::ErrorKind::net));
  }
  crypto::PublicKey pk{};
  std::memcpy(pk.data(), x.data, 32);
  gnutls_free(x.data);
  gnutls_free(y.data);
  return pk;
}

}  // namespace identity
