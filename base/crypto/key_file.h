// Key files and the process-wide key protector.
//
// A key file is "WKPF", a mode byte and the key: mode 0 holds the key bytes as they are, mode 1
// the protector's protected form of them. A file of at most 4 bytes, or one that does not start
// with the magic, is the earliest form: the whole content is the key.
//
// The process keeps the first protector it is given (thread-safe, never replaced); after that it
// is only read and may be used from any thread.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "base/crypto/secret.h"
#include "base/encoding.h"
#include "base/result.h"

namespace crypto {

inline constexpr std::string_view kKeyFileMagic = "WKPF";
inline constexpr std::string_view kErrProtectedNoProtector =
    "la llave está protegida y no hay protector registrado";
inline constexpr std::string_view kErrUnknownKeyFormat = "formato de llave desconocido ";

// Encrypts key bytes at rest. Errors carry the protector's own text.
class KeyProtector {
 public:
  virtual ~KeyProtector() = default;
  virtual base::Result<base::Bytes> protect(std::span<const std::uint8_t> bytes) const = 0;
  virtual base::Result<Secret> unprotect(std::span<const std::uint8_t> protected_bytes) const = 0;
};

// Registers `p` unless a protector is registered already (then `p` is dropped).
void set_key_protector(std::shared_ptr<const KeyProtector> p);
// The registered protector, or null.
const KeyProtector* key_protector();

// With the registered protector (or, in the second form, with `p`; null means none).
base::Result<Secret> wrap_key_file(std::span<const std::uint8_t> key);
base::Result<Secret> wrap_key_file(std::span<const std::uint8_t> key, const KeyProtector* p);
base::Result<Secret> unwrap_key_file(std::span<const std::uint8_t> file);
base::Result<Secret> unwrap_key_file(std::span<const std::uint8_t> file, const KeyProtector* p);

}  // namespace crypto
