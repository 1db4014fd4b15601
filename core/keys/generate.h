// A new device identity: a fresh Ed25519 key pair from the system's secure random source, as a
// PKCS#8 v1 document, with the network identity built from that document.
#pragma once

#include "core/base/result.h"
#include "core/crypto/secret.h"
#include "net/identity/identity.h"

namespace crypto {

struct NewIdentity {
  Secret pkcs8;
  identity::Identity network;
};

inline constexpr std::string_view kErrKey = "llave";

// Fails with "llave" (cause: the network layer's error) if the identity cannot be built.
core::Result<NewIdentity> generate_identity_pkcs8();

}  // namespace crypto
