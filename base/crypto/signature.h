// Ed25519 signature checks (events, the signed directory, avatar sets, endpoint records).
// The check is libsodium's strict one: a small-order or non-canonical key, a non-canonical R or
// an S at or above the group order never verifies. Honest signers are never refused; a key of
// small order is, because a signature made without any secret would verify under it for every
// message.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.h"

namespace crypto {

inline constexpr std::string_view kErrBadPublicKey = "llave pública no válida";
inline constexpr std::string_view kErrSigLength = "firma de longitud errónea";
inline constexpr std::string_view kErrBadSignature = "firma no válida";

// Checks in this order: the key is a valid point of the main subgroup ("llave pública no
// válida"), the signature is 64 bytes ("firma de longitud errónea"), it verifies ("firma no
// válida").
base::Result<void> verify_signature(std::span<const std::uint8_t, 32> public_key,
                                    std::span<const std::uint8_t> message,
                                    std::span<const std::uint8_t> signature);

}  // namespace crypto
