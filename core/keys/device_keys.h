// The device keys of one space: loaded from the space folder, or created when their file is
// missing. Opening a space runs this after it has made the folder and registered the key
// protector; files are read and written through the registered protector.
//
//   identity.key  the Ed25519 PKCS#8 document (new ones: v1)
//   box.key       the 32-byte X25519 secret, before clamping
//
// New files are written to identity.tmp / box.tmp (0600), synced and renamed into place. A file
// that exists is never rewritten, even when it cannot be decoded.
#pragma once

#include <filesystem>

#include "base/crypto/sealed_box.h"
#include "base/crypto/secret.h"
#include "base/crypto/signing_key.h"
#include "base/result.h"
#include "net/identity/identity.h"

namespace crypto {

inline constexpr std::string_view kErrBoxKey = "box.key";

struct DeviceKeys {
  identity::Identity network;
  SigningKey signing;
  Secret box_secret;
  PublicKey box_public{};
};

// Errors: the unwrap errors of key files, "llave" (generating), the network identity's and
// "pkcs8: " texts, "box.key" (not 32 bytes), or the I/O error of a read or write.
base::Result<DeviceKeys> load_or_create_device_keys(const std::filesystem::path& folder);

}  // namespace crypto
