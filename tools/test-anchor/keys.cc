/*
 * Builds Ed25519 key pairs from 32-byte seeds with libsodium, signs messages as hex, derives a
 * ghost device's X25519 box key and keeps a seed file on disk. Both generate and
 * load_or_create_key draw or read a seed and hand it to from_seed, so a key pair is always rebuilt
 * from its seed, and the seed buffers are crypto::Secret.
 */
#include "tools/test-anchor/keys.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto/blake3.h"
#include "tools/test-anchor/json_text.h"

namespace test_anchor {

KeyPair KeyPair::from_seed(std::span<const std::uint8_t, 32> seed) {
  KeyPair k;
  crypto_sign_seed_keypair(k.pk_.data(), k.sk_.data(), seed.data());
  return k;
}

KeyPair KeyPair::generate() {
  crypto::Secret seed(32);
  randombytes_buf(seed.data(), seed.size());
  return from_seed(seed.span32());
}

std::string KeyPair::public_hex() const { return hex(pk_); }

std::string KeyPair::sign_hex(std::string_view message) const {
  std::array<std::uint8_t, crypto_sign_BYTES> sig{};
  crypto_sign_detached(sig.data(), nullptr, as_bytes(message).data(), message.size(), sk_.data());
  return hex(sig);
}

std::string ghost_boxkey(std::span<const std::uint8_t, 32> seed) {
  // The box secret is a BLAKE3 key derived from the signing seed under a fixed context string, so
  // the same seed always yields the same box key.
  auto secret = crypto::blake3_derive_key("vokra test-anchor ghost box", seed);
  std::array<std::uint8_t, 32> pk{};
  crypto_scalarmult_base(pk.data(), secret.data());
  sodium_memzero(secret.data(), secret.size());
  return hex(pk);
}

base::Result<KeyPair> load_or_create_key(const std::filesystem::path& path) {
  crypto::Secret seed(32);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    const ssize_t n = ::read(fd, seed.data(), 33);
    ::close(fd);
    // Only a read of exactly 32 bytes is accepted; an empty or short file, or a failed read
    // returning -1, is refused.
    if (n != 32) return base::fail(base::Error("semilla de 32 bytes: " + path.string()));
    return KeyPair::from_seed(seed.span32());
  }
  // Any failure other than a missing file is reported, so a seed that cannot be read is never
  // replaced by a new one.
  if (errno != ENOENT) return base::fail(base::Error::io("leer " + path.string(), errno));
  randombytes_buf(seed.data(), seed.size());
  // O_EXCL makes creation fail if the file appeared in the meantime, so an existing seed is never
  // overwritten.
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(base::Error::io("crear " + path.string(), errno));
  const bool ok = ::write(fd, seed.data(), 32) == 32 && ::fsync(fd) == 0;
  // errno is saved before close can change it.
  const int err = errno;
  ::close(fd);
  if (!ok) return base::fail(base::Error::io("escribir " + path.string(), err));
  return KeyPair::from_seed(seed.span32());
}

}  // namespace test_anchor
