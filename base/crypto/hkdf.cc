#include "base/crypto/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>
#include <string>

namespace crypto {
namespace {

constexpr std::size_t kSha256Len = 32;
constexpr std::size_t kMaxOutput = 255 * kSha256Len;  // RFC 5869: L <= 255 * HashLen

struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// "hkdf" with the failing OpenSSL step as cause and, under it, OpenSSL's own reason when it
// left one. The error queue is emptied so it cannot leak into the next OpenSSL user.
base::Error openssl_error(const char* step) {
  base::Error cause(step, base::ErrorKind::crypto);
  if (unsigned long code = ERR_peek_last_error(); code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    cause = std::move(cause).with_cause(base::Error(reason, base::ErrorKind::crypto));
  }
  ERR_clear_error();
  return base::Error::wrap("hkdf", std::move(cause), base::ErrorKind::crypto);
}

// OpenSSL refuses an octet-string parameter whose pointer is null, even with length zero.
OSSL_PARAM octet_param(const char* key, std::span<const std::uint8_t> bytes) {
  static unsigned char empty = 0;
  void* data = bytes.empty() ? &empty : const_cast<std::uint8_t*>(bytes.data());
  return OSSL_PARAM_construct_octet_string(key, data, bytes.size());
}

}  // namespace

base::Result<base::Bytes> hkdf_sha256(std::span<const std::uint8_t> ikm,
                                      std::span<const std::uint8_t> salt,
                                      std::span<const std::uint8_t> info, std::size_t length) {
  if (length > kMaxOutput) {
    return base::fail(base::Error::wrap(
        "hkdf", base::Error("longitud mayor que " + std::to_string(kMaxOutput) + " bytes",
                            base::ErrorKind::crypto),
        base::ErrorKind::crypto));
  }
  if (length == 0) return base::Bytes{};

  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return base::fail(openssl_error("EVP_KDF_fetch"));
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return base::fail(openssl_error("EVP_KDF_CTX_new"));

  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = octet_param(OSSL_KDF_PARAM_KEY, ikm);
  // A missing salt is RFC 5869's "HashLen zeros", the same as an empty one.
  if (!salt.empty()) params[n++] = octet_param(OSSL_KDF_PARAM_SALT, salt);
  if (!info.empty()) params[n++] = octet_param(OSSL_KDF_PARAM_INFO, info);
  params[n] = OSSL_PARAM_construct_end();

  base::Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) <= 0) {
    return base::fail(openssl_error("EVP_KDF_derive"));
  }
  return out;
}

}  // namespace crypto
