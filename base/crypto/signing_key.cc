#include "base/crypto/signing_key.h"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <string>

#include "base/crypto/sodium.h"

namespace crypto {
namespace {

constexpr std::uint8_t kV1Prefix[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                      0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::uint8_t kEd25519Oid[] = {0x2b, 0x65, 0x70};

base::Error pkcs8_error(std::string_view reason) {
  return base::Error("pkcs8: " + std::string(reason), base::ErrorKind::crypto);
}

// A cursor over DER bytes that reads one element at a time, refusing anything that is not
// distinguished encoding: indefinite or non-minimal lengths, lengths past the end.
class DerReader {
 public:
  explicit DerReader(std::span<const std::uint8_t> in) : in_(in) {}

  bool at_end() const { return in_.empty(); }
  std::optional<std::uint8_t> peek_tag() const {
    if (in_.empty()) return std::nullopt;
    return in_[0];
  }

  // The contents of the next element, which must carry `tag`.
  base::Result<std::span<const std::uint8_t>> read(std::uint8_t tag) {
    if (in_.empty() || in_[0] != tag) return base::fail(pkcs8_error("DER no válido"));
    std::size_t pos = 1;
    if (pos >= in_.size()) return base::fail(pkcs8_error("DER truncado"));
    std::size_t len = in_[pos++];
    if (len & 0x80) {
      const std::size_t n = len & 0x7f;
      // 0x80 is the indefinite form; more than 3 length bytes exceeds any document we read.
      if (n == 0 || n > 3) return base::fail(pkcs8_error("DER no válido"));
      if (pos + n > in_.size()) return base::fail(pkcs8_error("DER truncado"));
      if (in_[pos] == 0) return base::fail(pkcs8_error("DER no válido"));
      len = 0;
      for (std::size_t i = 0; i < n; ++i) len = (len << 8) | in_[pos++];
      if (len < 0x80) return base::fail(pkcs8_error("DER no válido"));
    }
    if (len > in_.size() - pos) return base::fail(pkcs8_error("DER truncado"));
    auto contents = in_.subspan(pos, len);
    in_ = in_.subspan(pos + len);
    return contents;
  }

 private:
  std::span<const std::uint8_t> in_;
};

bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// The public key of a v2 document: [1] IMPLICIT BIT STRING or [1] EXPLICIT BIT STRING, with no
// unused bits.
base::Result<std::span<const std::uint8_t>> read_public_key(DerReader& r) {
  std::span<const std::uint8_t> bits;
  if (r.peek_tag() == 0x81) {
    auto v = r.read(0x81);
    if (!v) return base::fail(v.error());
    bits = *v;
  } else if (r.peek_tag() == 0xa1) {
    auto outer = r.read(0xa1);
    if (!outer) return base::fail(outer.error());
    DerReader inner(*outer);
    auto v = inner.read(0x03);
    if (!v) return base::fail(v.error());
    if (!inner.at_end()) return base::fail(pkcs8_error("datos tras la llave pública"));
    bits = *v;
  } else {
    return base::fail(pkcs8_error("falta la llave pública"));
  }
  if (bits.size() != 33 || bits[0] != 0) {
    return base::fail(pkcs8_error("llave pública de longitud errónea"));
  }
  return bits.subspan(1);
}

}  // namespace

SigningKey SigningKey::from_seed(std::span<const std::uint8_t, 32> seed) {
  ensure_sodium();
  SigningKey key;
  crypto_sign_seed_keypair(key.public_key_.data(), key.secret_.data(), seed.data());
  return key;
}

Signature SigningKey::sign(std::span<const std::uint8_t> message) const {
  static const std::uint8_t empty = 0;
  Signature sig{};
  crypto_sign_detached(sig.data(), nullptr, message.empty() ? &empty : message.data(),
                       message.size(), secret_.data());
  return sig;
}

base::Result<SigningKey> identity_from_pkcs8(std::span<const std::uint8_t> der) {
  DerReader top(der);
  auto doc = top.read(0x30);
  if (!doc) return base::fail(doc.error());
  if (!top.at_end()) return base::fail(pkcs8_error("datos tras el documento"));

  DerReader r(*doc);
  auto version = r.read(0x02);
  if (!version) return base::fail(version.error());
  // The traditional documents of other algorithms, which a key loader also accepts: SEC1 EC keys
  // (version, then the key as an octet string) and PKCS#1 RSA or DSA keys (integers only).
  if (r.peek_tag() == 0x04 || r.peek_tag() == 0x02) {
    return base::fail(base::Error(std::string(kPkcs8NotEd25519), base::ErrorKind::crypto));
  }
  if (version->size() != 1 || (*version)[0] > 1) {
    return base::fail(pkcs8_error("versión no admitida"));
  }
  const bool v2 = (*version)[0] == 1;

  auto alg = r.read(0x30);
  if (!alg) return base::fail(alg.error());
  DerReader alg_r(*alg);
  auto oid = alg_r.read(0x06);
  if (!oid) return base::fail(oid.error());
  if (!equal(*oid, kEd25519Oid)) return base::fail(base::Error(std::string(kPkcs8NotEd25519),
                                                               base::ErrorKind::crypto));
  // RFC 8410: the parameters of Ed25519 are absent.
  if (!alg_r.at_end()) return base::fail(pkcs8_error("parámetros del algoritmo"));

  auto priv = r.read(0x04);
  if (!priv) return base::fail(priv.error());
  DerReader priv_r(*priv);
  auto seed = priv_r.read(0x04);
  if (!seed) return base::fail(seed.error());
  if (!priv_r.at_end() || seed->size() != 32) {
    return base::fail(pkcs8_error("llave de longitud errónea"));
  }
  SigningKey key = SigningKey::from_seed(seed->first<32>());

  if (v2) {
    if (r.peek_tag() == 0xa0) {
      auto attrs = r.read(0xa0);
      if (!attrs) return base::fail(attrs.error());
    }
    auto pk = read_public_key(r);
    if (!pk) return base::fail(pk.error());
    if (!equal(*pk, key.public_key())) {
      return base::fail(pkcs8_error("la llave pública no corresponde a la privada"));
    }
  }
  if (!r.at_end()) return base::fail(pkcs8_error("datos tras la llave"));
  return key;
}

Secret pkcs8_v1_from_seed(std::span<const std::uint8_t, 32> seed) {
  Secret doc(sizeof kV1Prefix + 32);
  std::copy(std::begin(kV1Prefix), std::end(kV1Prefix), doc.data());
  std::copy(seed.begin(), seed.end(), doc.data() + sizeof kV1Prefix);
  return doc;
}

}  // namespace crypto
