/*
 * Implements the SPAKE2 pairing exchange and its confirmation MACs on top of libsodium and GnuTLS.
 * spake_start turns the code's digits into a password scalar, picks a secret scalar, and builds
 * the role byte plus scalar·G + pw·M for the joiner or pw·N for the host. finish checks the peer's
 * message, removes the peer's blinding with the other role's point, and multiplies by its own
 * scalar to get Z. It then hashes a transcript into the 32-byte K. K keys the role-labelled HMACs,
 * whose input is normally the TLS exporter value that tls_exporter obtains from a GnuTLS session.
 */
#include "base/crypto/pairing.h"

#include <sodium.h>

#include <algorithm>
#include <string>

#include "base/crypto/code_digits.h"
#include "base/crypto/hkdf.h"
#include "base/crypto/sodium.h"
#include "base/encoding.h"

namespace crypto {
namespace {

// The fixed points of the published SPAKE2 Ed25519 construction.
constexpr std::array<std::uint8_t, 32> kM = {
    0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f, 0x8c, 0x78, 0x54, 0x96, 0x3b,
    0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6, 0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
constexpr std::array<std::uint8_t, 32> kN = {
    0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72, 0xea, 0xf9, 0xc3, 0xc6, 0x32,
    0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65, 0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

// The two labels keep the roles apart: the same K and x give a different MAC for each role, so one
// side's MAC cannot be echoed back as the other's.
constexpr std::string_view kLabelJoiner = "zelmar pair confirm joiner";
constexpr std::string_view kLabelHost = "zelmar pair confirm host";
// 48 bytes (384 bits) reduced modulo the group order l, about 2^252, leaves a scalar whose bias is
// negligible.
constexpr std::size_t kPwHashLen = 48;

base::Error spake_error(std::string_view text) {
  return base::Error(std::string(text), base::ErrorKind::crypto);
}

// The password scalar: 48 bytes of HKDF-SHA256 read as a big-endian number, reduced mod l.
base::Result<Secret> password_scalar(std::span<const std::uint8_t> digits) {
  // Empty salt and a fixed info string; the input key material is the 8 ASCII digits.
  auto okm = hkdf_sha256(digits, {}, base::as_bytes("SPAKE2 pw"), kPwHashLen);
  if (!okm) return base::fail(okm.error());
  Secret wide(64);
  // The HKDF output is read as big-endian, but libsodium's reduce reads 64 bytes little-endian, so
  // the bytes are reversed. okm[47] lands in wide[0] and okm[0] in wide[47], and wide[48..63] stay
  // zero.
  for (std::size_t i = 0; i < kPwHashLen; ++i) wide.data()[i] = (*okm)[kPwHashLen - 1 - i];
  // The HKDF output is derived from the password, so it is zeroed before it goes out of scope.
  sodium_memzero(okm->data(), okm->size());
  Secret pw(32);
  // The reduce step needs a 64-byte input, which is why `wide` is 64 bytes even though only 48 are
  // filled.
  crypto_core_ed25519_scalar_reduce(pw.data(), wide.data());
  return pw;
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

// The HMAC input is the label followed by x, with no length prefix between them.
Mac hmac(std::span<const std::uint8_t, 32> k, bool joiner, std::span<const std::uint8_t> x) {
  const std::string_view label = joiner ? kLabelJoiner : kLabelHost;
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, k.data(), k.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(label.data()),
                                label.size());
  crypto_auth_hmacsha256_update(&st, x.data(), x.size());
  Mac mac{};
  crypto_auth_hmacsha256_final(&st, mac.data());
  // The HMAC state holds material derived from the key K, so it is wiped after use.
  sodium_memzero(&st, sizeof st);
  return mac;
}

}  // namespace

base::Result<Spake2> spake_start(std::string_view code, bool joiner,
                                 const std::span<const std::uint8_t, 32>* fixed) {
  ensure_sodium();
  // Keeps only ASCII digits, so "1234-5678" and " 12345678\n" yield the same 8 digits and the same
  // password scalar.
  const std::string digits = crypto::code_digits(code);
  if (digits.size() != 8) return base::fail(spake_error(kErrBadCode));
  Spake2 s;
  s.joiner_ = joiner;
  // The digits are kept because finish hashes them into the transcript.
  std::copy(digits.begin(), digits.end(), s.digits_.data());
  auto pw = password_scalar(s.digits_.span());
  if (!pw) return base::fail(pw.error());
  s.pw_ = std::move(*pw);
  // A fixed scalar is zero-padded to 64 bytes and reduced, so any 32 input bytes become a scalar
  // below l.
  if (fixed != nullptr) {
    Secret wide(64);
    std::copy(fixed->begin(), fixed->end(), wide.data());
    crypto_core_ed25519_scalar_reduce(s.scalar_.data(), wide.data());
  } else {
    crypto_core_ed25519_scalar_random(s.scalar_.data());
  }
  std::array<std::uint8_t, 32> base{}, blind{};
  // The message element is scalar·G plus pw times M (joiner) or N (host). The noclamp variants use
  // the scalars as they are, and any nonzero return is reported as an invalid scalar.
  if (crypto_scalarmult_ed25519_base_noclamp(base.data(), s.scalar_.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(blind.data(), s.pw_.data(),
                                        (joiner ? kM : kN).data()) != 0 ||
      crypto_core_ed25519_add(s.message_.data() + 1, base.data(), blind.data()) != 0) {
    return base::fail(spake_error("SPAKE2: escalar no válido"));
  }
  // Byte 0 is the role ('A' = 0x41 for the joiner, 'B' = 0x42 for the host); bytes 1 to 32 hold
  // the element.
  s.message_[0] = joiner ? 'A' : 'B';
  return s;
}

base::Result<Spake2> pair_spake_start(std::string_view code, bool joiner) {
  return spake_start(code, joiner, nullptr);
}

base::Result<Spake2> pair_spake_start_fixed(std::string_view code, bool joiner,
                                            std::span<const std::uint8_t, 32> scalar) {
  return spake_start(code, joiner, &scalar);
}

base::Result<Secret> Spake2::finish(std::span<const std::uint8_t> peer) const {
  if (peer.size() != kSpakeMessageLen) return base::fail(spake_error("mensaje de longitud errónea"));
  // A message must come from the other role; this also refuses a side's own message echoed back to
  // it.
  if (peer[0] != (joiner_ ? 'B' : 'A')) return base::fail(spake_error("mensaje del lado equivocado"));
  const auto element = peer.subspan<1, 32>();
  // libsodium's check rejects encodings that are off the curve, of small order or outside the main
  // subgroup, such as the identity point.
  if (crypto_core_ed25519_is_valid_point(element.data()) != 1) {
    return base::fail(spake_error("elemento no válido"));
  }
  // Unblind the peer's element and multiply by our scalar.
  std::array<std::uint8_t, 32> blind{}, unblinded{};
  Secret z(32);
  // The peer blinded with the other role's point (N if we are the joiner, M if we are the host).
  // Subtracting pw times that point leaves the peer's scalar·G, and multiplying by our scalar
  // gives Z, which is the same on both sides.
  if (crypto_scalarmult_ed25519_noclamp(blind.data(), pw_.data(),
                                        (joiner_ ? kN : kM).data()) != 0 ||
      crypto_core_ed25519_sub(unblinded.data(), element.data(), blind.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(z.data(), scalar_.data(), unblinded.data()) != 0) {
    return base::fail(spake_error("elemento no válido"));
  }
  const auto own = std::span<const std::uint8_t>(message_).subspan(1);
  // x is always the joiner's element and y the host's, whichever side is running, so both sides
  // hash the same transcript.
  const auto x = joiner_ ? own : element;
  const auto y = joiner_ ? element : own;
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  // The transcript is SHA-256 of the digits, of the joiner id and of the host id, then x, y and Z;
  // its SHA-256 is K.
  for (auto part : {sha256(digits_.span()), sha256(base::as_bytes(kSpakeIdJoiner)),
                    sha256(base::as_bytes(kSpakeIdHost))}) {
    crypto_hash_sha256_update(&st, part.data(), part.size());
  }
  crypto_hash_sha256_update(&st, x.data(), x.size());
  crypto_hash_sha256_update(&st, y.data(), y.size());
  crypto_hash_sha256_update(&st, z.data(), z.size());
  Secret k(32);
  crypto_hash_sha256_final(&st, k.data());
  sodium_memzero(&st, sizeof st);
  return k;
}

base::Result<std::array<std::uint8_t, 32>> tls_exporter(gnutls_session_t session,
                                                        std::string_view label,
                                                        std::span<const std::uint8_t> context) {
  std::array<std::uint8_t, 32> out{};
  // A null session fails without calling GnuTLS; a negative GnuTLS return gives the same error.
  if (session == nullptr ||
      gnutls_prf_rfc5705(session, label.size(), label.data(), context.size(),
                         reinterpret_cast<const char*>(context.data()), out.size(),
                         reinterpret_cast<char*>(out.data())) < 0) {
    return base::fail(base::Error(std::string(kErrTlsExporter), base::ErrorKind::crypto));
  }
  return out;
}

Mac pair_confirm_mac(std::span<const std::uint8_t, 32> k, bool joiner,
                     std::span<const std::uint8_t> x) {
  // hmac uses libsodium, so libsodium is initialised first.
  ensure_sodium();
  return hmac(k, joiner, x);
}

base::Result<void> pair_confirm_verify(std::span<const std::uint8_t, 32> k, bool joiner,
                                       std::span<const std::uint8_t> x,
                                       std::span<const std::uint8_t> mac) {
  // crypto_verify_32 reads exactly 32 bytes, so the length is checked first. A 31- or 33-byte MAC
  // fails the same way as a wrong one.
  if (mac.size() != 32) return base::fail(spake_error(kErrBadCode));
  const Mac want = pair_confirm_mac(k, joiner, x);
  // The comparison takes constant time, and a mismatch gives the same "bad_code" as a wrong code,
  // so a failure does not tell the caller which check failed.
  if (crypto_verify_32(want.data(), mac.data()) != 0) return base::fail(spake_error(kErrBadCode));
  return {};
}

}  // namespace crypto
