/*
 * Loads or creates the two key files of a space folder and assembles DeviceKeys. The identity
 * document is read or generated first. The network identity and the signing key are both built
 * from that same PKCS#8 document, so their public keys agree. The box secret is read or drawn from
 * libsodium's random source, and its public key comes from x25519_public. A file is generated only
 * when reading finds none; a read or decode error is returned without writing anything.
 */
#include "core/keys/device_keys.h"

#include <sodium.h>

#include <optional>

#include "base/crypto/key_file.h"
#include "base/crypto/secret_file.h"
#include "base/crypto/sodium.h"
#include "base/fs.h"
#include "net/identity/generate.h"

namespace crypto {
namespace {

namespace stdfs = std::filesystem;

// New key files are readable and writable by the owner only.
constexpr mode_t kKeyMode = 0600;

// A key file is small; more than this is not one of ours and is read only to be refused.
constexpr std::size_t kMaxKeyFile = 1 << 20;

// An empty optional means the file is missing, and only that leads the callers to generate a key.
base::Result<std::optional<Secret>> read_key_file(const stdfs::path& path) {
  return read_secret_file(path, kMaxKeyFile);
}

base::Result<void> store_key(const stdfs::path& folder, std::string_view name,
                             std::string_view tmp_name, std::span<const std::uint8_t> key) {
  auto file = wrap_key_file(key);
  if (!file) return base::fail(file.error());
  // The wrapped key is written to the tmp name, then renamed to its final name.
  return base::fs::write_file_atomic(folder / name, folder / tmp_name,
                                     base::as_text(file->span()), kKeyMode);
}

// identity.key: the PKCS#8 document, generated and stored when missing.
base::Result<Secret> load_identity_document(const stdfs::path& folder) {
  auto file = read_key_file(folder / "identity.key");
  if (!file) return base::fail(file.error());
  // An existing file is decoded; if decoding fails the error is returned and the file is left as
  // it is.
  if (*file) return unwrap_key_file((*file)->span());
  auto fresh = identity::generate_identity_pkcs8();
  if (!fresh) return base::fail(fresh.error());
  if (auto stored = store_key(folder, "identity.key", "identity.tmp", fresh->pkcs8.span());
      !stored) {
    return base::fail(stored.error());
  }
  // The fresh document is returned directly, without reading back the file just stored.
  return std::move(fresh->pkcs8);
}

base::Result<Secret> load_box_secret(const stdfs::path& folder) {
  auto file = read_key_file(folder / "box.key");
  if (!file) return base::fail(file.error());
  Secret secret;
  if (*file) {
    auto key = unwrap_key_file((*file)->span());
    if (!key) return base::fail(key.error());
    secret = std::move(*key);
  } else {
    secret = Secret(32);
    randombytes_buf(secret.data(), secret.size());
    if (auto stored = store_key(folder, "box.key", "box.tmp", secret.span()); !stored) {
      return base::fail(stored.error());
    }
  }
  // This check covers both paths. A fresh secret always has 32 bytes, so only a stored file of
  // another length fails with "box.key".
  if (secret.size() != 32) {
    return base::fail(base::Error(std::string(kErrBoxKey), base::ErrorKind::crypto));
  }
  return secret;
}

}  // namespace

base::Result<DeviceKeys> load_or_create_device_keys(const stdfs::path& folder) {
  // libsodium is set up before randombytes_buf and x25519_public are used.
  ensure_sodium();
  auto doc = load_identity_document(folder);
  if (!doc) return base::fail(doc.error());
  auto network = identity::identity_from_pkcs8(doc->span());
  if (!network) return base::fail(network.error());
  auto signing = identity_from_pkcs8(doc->span());
  if (!signing) return base::fail(signing.error());
  auto box = load_box_secret(folder);
  if (!box) return base::fail(box.error());
  const PublicKey box_public = x25519_public(box->span32());
  return DeviceKeys{std::move(*network), std::move(*signing), std::move(*box), box_public};
}

}  // namespace crypto
