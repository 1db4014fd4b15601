// A new device identity: a fresh Ed25519 key pair from the system's secure random source, as a
// PKCS#8 v1 document, with the network identity built from that document.
#pragma once

#include "base/crypto/secret.h"
#include "base/result.h"
#include "net/identity/identity.h"

namespace identity {

struct NewIdentity {
  crypto::Secret pkcs8;
  Identity network;
};

inline constexpr std::string_view kErrKey = "llave";

// Fails with "llave" (cause: the network layer's error) if the identity cannot be built.
base::Result<NewIdentity> generate_identity_pkcs8();

}  // namespace identity
