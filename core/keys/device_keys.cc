#include "core/keys/device_keys.h"

#include <sodium.h>

#include <optional>

#include "core/base/fs.h"
#include "core/crypto/key_file.h"
#include "core/crypto/secret_file.h"
#include "core/crypto/sodium.h"
#include "core/keys/generate.h"

namespace crypto {
namespace {

namespace stdfs = std::filesystem;

constexpr mode_t kKeyMode = 0600;

// A key file is small; more than this is not one of ours and is read only to be refused.
constexpr std::size_t kMaxKeyFile = 1 << 20;

core::Result<std::optional<Secret>> read_key_file(const stdfs::path& path) {
  return read_secret_file(path, kMaxKeyFile);
}

core::Result<void> store_key(const stdfs::path& folder, std::string_view name,
                             std::string_view tmp_name, std::span<const std::uint8_t> key) {
  auto file = wrap_key_file(key);
  if (!file) return core::fail(file.error());
  return core::fs::write_file_atomic(folder / name, folder / tmp_name,
                                     core::as_text(file->span()), kKeyMode);
}

// identity.key: the PKCS#8 document, generated and stored when missing.
core::Result<Secret> load_identity_document(const stdfs::path& folder) {
  auto file = read_key_file(folder / "identity.key");
  if (!file) return core::fail(file.error());
  if (*file) return unwrap_key_file((*file)->span());
  auto fresh = generate_identity_pkcs8();
  if (!fresh) return core::fail(fresh.error());
  if (auto stored = store_key(folder, "identity.key", "identity.tmp", fresh->pkcs8.span());
      !stored) {
    return core::fail(stored.error());
  }
  return std::move(fresh->pkcs8);
}

core::Result<Secret> load_box_secret(const stdfs::path& folder) {
  auto file = read_key_file(folder / "box.key");
  if (!file) return core::fail(file.error());
  Secret secret;
  if (*file) {
    auto key = unwrap_key_file((*file)->span());
    if (!key) return core::fail(key.error());
    secret = std::move(*key);
  } else {
    secret = Secret(32);
    randombytes_buf(secret.data(), secret.size());
    if (auto stored = store_key(folder, "box.key", "box.tmp", secret.span()); !stored) {
      return core::fail(stored.error());
    }
  }
  if (secret.size() != 32) {
    return core::fail(core::Error(std::string(kErrBoxKey), core::ErrorKind::crypto));
  }
  return secret;
}

}  // namespace

core::Result<DeviceKeys> load_or_create_device_keys(const stdfs::path& folder) {
  ensure_sodium();
  auto doc = load_identity_document(folder);
  if (!doc) return core::fail(doc.error());
  auto network = identity::identity_from_pkcs8(doc->span());
  if (!network) return core::fail(network.error());
  auto signing = identity_from_pkcs8(doc->span());
  if (!signing) return core::fail(signing.error());
  auto box = load_box_secret(folder);
  if (!box) return core::fail(box.error());
  const PublicKey box_public = x25519_public(box->span32());
  return DeviceKeys{std::move(*network), std::move(*signing), std::move(*box), box_public};
}

}  // namespace crypto
