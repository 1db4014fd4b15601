/*
 * Packs a key into a file body made of the magic bytes, one mode byte and a payload. Mode 0 stores
 * the key as it is; mode 1 stores what KeyProtector::protect returned. A single process-wide
 * protector is installed under a mutex, and the overloads without a protector argument use it.
 * Unwrapping reverses the layout; input that does not begin with the magic and at least one more
 * byte is returned unchanged, so plain key files still load.
 */
#include "base/crypto/key_file.h"

#include <sodium.h>

#include <algorithm>
#include <mutex>
#include <string>

namespace crypto {
namespace {

std::mutex g_protector_mutex;
// Nothing in this file resets it, so the pointer key_protector() returns stays valid after the
// lock is released.
std::shared_ptr<const KeyProtector> g_protector;  // set once, never reset

}  // namespace

void set_key_protector(std::shared_ptr<const KeyProtector> p) {
  std::lock_guard lock(g_protector_mutex);
  // Once a protector is set, later calls are ignored; passing null leaves the slot empty, so a
  // later call can still fill it.
  if (!g_protector) g_protector = std::move(p);
}

const KeyProtector* key_protector() {
  std::lock_guard lock(g_protector_mutex);
  return g_protector.get();
}

base::Result<Secret> wrap_key_file(std::span<const std::uint8_t> key) {
  return wrap_key_file(key, key_protector());
}

base::Result<Secret> wrap_key_file(std::span<const std::uint8_t> key, const KeyProtector* p) {
  base::Bytes body;
  std::uint8_t mode = 0;
  // Stays pointed at the caller's key in mode 0; otherwise it points at body, which lives until
  // the copy below.
  std::span<const std::uint8_t> payload = key;
  if (p != nullptr) {
    auto sealed = p->protect(key);
    // A failure from protect() is passed on as it is, and nothing is written.
    if (!sealed) return base::fail(sealed.error());
    body = std::move(*sealed);
    payload = body;
    mode = 1;
  }
  // For a 32-byte key with no protector, the size is the magic's length plus 1 plus 32.
  Secret out(kKeyFileMagic.size() + 1 + payload.size());
  std::copy(kKeyFileMagic.begin(), kKeyFileMagic.end(), out.data());
  out.data()[kKeyFileMagic.size()] = mode;
  std::copy(payload.begin(), payload.end(), out.data() + kKeyFileMagic.size() + 1);
  return out;
}

base::Result<Secret> unwrap_key_file(std::span<const std::uint8_t> file) {
  return unwrap_key_file(file, key_protector());
}

base::Result<Secret> unwrap_key_file(std::span<const std::uint8_t> file, const KeyProtector* p) {
  const std::size_t head = kKeyFileMagic.size();
  // `<=` also lets through a file holding only the magic, with no mode byte; it is then returned
  // unchanged as a raw key.
  if (file.size() <= head || !std::equal(kKeyFileMagic.begin(), kKeyFileMagic.end(), file.begin())) {
    return Secret(file);
  }
  const std::uint8_t mode = file[head];
  const auto rest = file.subspan(head + 1);
  switch (mode) {
    case 0:
      return Secret(rest);
    case 1:
      // A protected file cannot be opened without a protector, so it fails instead of being
      // returned as key bytes.
      if (p == nullptr) {
        return base::fail(
            base::Error(std::string(kErrProtectedNoProtector), base::ErrorKind::crypto));
      }
      return p->unprotect(rest);
    default:
      // The mode byte is appended in decimal, so mode 7 gives a message ending in "7".
      return base::fail(base::Error(std::string(kErrUnknownKeyFormat) + std::to_string(mode),
                                    base::ErrorKind::crypto));
  }
}

}  // namespace crypto
