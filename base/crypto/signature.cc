#include "base/crypto/signature.h"

#include <sodium.h>

#include <mutex>
#include <string>
#include <unordered_set>

#include "base/crypto/sodium.h"

namespace crypto {
namespace {

// Whether a key is a point of the main subgroup costs about as much as a signature check, and
// the same few directory keys sign nearly every event: keys found valid are remembered. Only
// public keys are kept, and only valid ones, so the answer never differs from the full check.
class ValidKeys {
 public:
  bool contains_or_check(std::span<const std::uint8_t, 32> pk) {
    std::string key(reinterpret_cast<const char*>(pk.data()), pk.size());
    {
      std::lock_guard lock(mutex_);
      if (valid_.count(key) != 0) return true;
    }
    if (crypto_core_ed25519_is_valid_point(pk.data()) != 1) return false;
    std::lock_guard lock(mutex_);
    if (valid_.size() >= kMaxKeys) valid_.clear();
    valid_.insert(std::move(key));
    return true;
  }

 private:
  static constexpr std::size_t kMaxKeys = 4096;
  std::mutex mutex_;
  std::unordered_set<std::string> valid_;
};

ValidKeys& valid_keys() {
  static ValidKeys keys;
  return keys;
}

}  // namespace

base::Result<void> verify_signature(std::span<const std::uint8_t, 32> public_key,
                                    std::span<const std::uint8_t> message,
                                    std::span<const std::uint8_t> signature) {
  ensure_sodium();
  if (!valid_keys().contains_or_check(public_key)) {
    return base::fail(base::Error(std::string(kErrBadPublicKey), base::ErrorKind::crypto));
  }
  if (signature.size() != crypto_sign_BYTES) {
    return base::fail(base::Error(std::string(kErrSigLength), base::ErrorKind::crypto));
  }
  static const std::uint8_t empty = 0;
  if (crypto_sign_verify_detached(signature.data(), message.empty() ? &empty : message.data(),
                                  message.size(), public_key.data()) != 0) {
    return base::fail(base::Error(std::string(kErrBadSignature), base::ErrorKind::crypto));
  }
  return {};
}

}  // namespace crypto
