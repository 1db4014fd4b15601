// The per-user data protection of key files on Linux: what the platform's user-scoped data
// protection gives elsewhere, built from a master key of our own.
//
// A master key of 32 random bytes lives in `keyprotect.key` (0600) in a private folder (the data
// folder by default). The protection key is HKDF-SHA256(salt = the machine id, ikm = master key,
// info = "vokra keyprotect v1|uid=" + uid), so a protected key opens only for the same user on
// the same machine; protect = aead_seal under that key with the associated data
// "vokra keyprotect v1". Every error text starts with "DPAPI: ".
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/crypto/key_file.h"

namespace crypto {

inline constexpr std::string_view kDpapiPrefix = "DPAPI: ";
inline constexpr std::string_view kErrNoMachineId = "no hay identificador de máquina";
inline constexpr std::string_view kErrBadMasterKey = "llave maestra no válida";
inline constexpr std::string_view kErrOtherUserOrMachine =
    "la llave es de otro usuario o de otra máquina";

// /etc/machine-id trimmed, else /var/lib/dbus/machine-id; none when neither has one.
std::optional<std::string> system_machine_id();

// A protector with its master key in `folder` (created 0700 if missing; the master key is made
// on first use, and a process that loses a concurrent first start uses the winner's file).
std::shared_ptr<const KeyProtector> make_user_protector(std::filesystem::path folder,
                                                        std::optional<std::string> machine_id,
                                                        uid_t uid);

// The protector that opening a space registers: it calls store::dpapi_protect.
std::shared_ptr<const KeyProtector> dpapi_key_protector();

}  // namespace crypto

namespace store {

// Protects (protect = true) or unprotects bytes for the current user on this machine, with the
// master key in the data folder.
// The result comes back in a Secret either way: unprotecting gives key bytes.
base::Result<crypto::Secret> dpapi_protect(std::span<const std::uint8_t> bytes, bool protect);

}  // namespace store
