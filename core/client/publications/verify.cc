/*
 * Checks the space-key signatures of the directory and of the avatar set through one helper. The
 * two differ only in which bytes are signed and which error text a failed check gets.
 */
#include "core/client/publications/verify.h"

#include <span>
#include <string>

#include "base/crypto/signature.h"
#include "base/encoding.h"
#include "core/client/codec.h"

namespace {

// The key is parsed before the signature is decoded, so a bad key is reported before a bad
// signature text. Those two errors pass through unchanged; only a failed signature check is
// wrapped under bad_sig.
base::Result<void> verify_bytes(std::string_view bytes, std::string_view key,
                                std::string_view sig_hex, std::string_view bad_sig) {
  auto pk = client::parse_key_hex(key);
  if (!pk) return base::fail(std::move(pk).error());
  auto sig = base::hex_decode(sig_hex);
  if (!sig) return base::fail(std::move(sig).error());
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  auto ok = crypto::verify_signature(*pk, std::span<const std::uint8_t>(p, bytes.size()), *sig);
  if (!ok) return base::fail(base::Error::wrap(std::string(bad_sig), std::move(ok).error()));
  return {};
}

}  // namespace

namespace directory {

base::Result<void> verify_signed(const model::SignedDirectory& signed_dir, std::string_view key) {
  return verify_bytes(signed_dir.signed_bytes(), key, signed_dir.sig, kErrBadDirectorySig);
}

}  // namespace directory

namespace avatars {

base::Result<void> verify_signed(const model::SignedAvatars& signed_set, std::string_view key) {
  return verify_bytes(signed_set.signed_bytes(), key, signed_set.sig, kErrBadAvatarsSig);
}

}  // namespace avatars
