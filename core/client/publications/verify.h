// Signature checks of what the anchor publishes under the space key: the directory (over its
// signed bytes as received) and the avatar set (over "vokra avatars|" and our writing of it).
// Pure: no store, no lock. What a verified record means is the caller's business.
#pragma once

#include <string_view>

#include "base/result.h"
#include "core/model/avatars.h"
#include "core/model/directory.h"

namespace directory {

inline constexpr std::string_view kErrBadDirectorySig = "directorio con firma no válida";

// "hex" or "llave de 32 bytes" for `key`, the hex decoder's error for `sig`, else
// "directorio con firma no válida" with the signature check's error as cause.
base::Result<void> verify_signed(const model::SignedDirectory& signed_dir, std::string_view key);

}  // namespace directory

namespace avatars {

inline constexpr std::string_view kErrBadAvatarsSig = "avatares con firma no válida";

base::Result<void> verify_signed(const model::SignedAvatars& signed_set, std::string_view key);

}  // namespace avatars
