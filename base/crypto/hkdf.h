// HKDF-SHA256 (RFC 5869) through OpenSSL 3's EVP_KDF "HKDF". An empty salt is allowed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/encoding.h"
#include "base/result.h"

namespace crypto {

// `length` bytes of output key material (at most 255 * 32).
base::Result<base::Bytes> hkdf_sha256(std::span<const std::uint8_t> ikm,
                                      std::span<const std::uint8_t> salt,
                                      std::span<const std::uint8_t> info, std::size_t length);

}  // namespace crypto
