// The device's network identity: the certificate and key its TLS configurations present, the
// short id peers know it by, and the reading of a peer certificate's Ed25519 key.
// Peers are recognised only by that key: no certificate authority, name or date is checked.
// Pure functions; an Identity is shared read-only by every connection built from it.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto/sealed_box.h"
#include "base/crypto/secret.h"
#include "base/encoding.h"
#include "base/result.h"

namespace identity {

inline constexpr std::string_view kSanName = "zelmar";
// 2026-01-01 and 2126-01-01, 00:00:00 UTC.
inline constexpr long long kNotBefore = 1767225600;
inline constexpr long long kNotAfter = 4922899200;

inline constexpr std::string_view kErrPkcs8 = "llave PKCS#8";
inline constexpr std::string_view kErrNotEd25519 = "no es Ed25519";
inline constexpr std::string_view kErrCertificate = "certificado";
inline constexpr std::string_view kErrCertNotEd25519 = "el certificado no es Ed25519";
inline constexpr std::string_view kErrCertKeyLength = "llave Ed25519 de 32 bytes";

struct Identity {
  // The PKCS#8 document as it was given; shared, and wiped when the last copy goes.
  std::shared_ptr<const crypto::Secret> pkcs8;
  base::Bytes cert_der;  // self-signed X.509 v3, CN = short id, SAN DNS "zelmar"
  crypto::PublicKey public_key{};
};

// "llave PKCS#8" (cause: the reader's text), "no es Ed25519", or GnuTLS's text when the
// certificate cannot be made.
base::Result<Identity> identity_from_pkcs8(std::span<const std::uint8_t> pkcs8);

// 16 Crockford base32 characters over the first 80 bits of SHA-256(public key).
std::string short_id(std::span<const std::uint8_t, 32> public_key);
// Groups of four joined by "-": "AS3N-N9TM-CD3M-R0M5".
std::string format_short_id(std::string_view id);

// "certificado: " + GnuTLS's text, "el certificado no es Ed25519", "llave Ed25519 de 32 bytes".
base::Result<crypto::PublicKey> ed25519_key_from_cert(std::span<const std::uint8_t> der);

}  // namespace identity
