/*
 * Makes a fresh identity: 32 random bytes become the seed of a PKCS#8 v1 document, and
 * identity_from_pkcs8 builds the network identity from that document.
 */
#include "net/identity/generate.h"

#include <sodium.h>

#include "base/crypto/signing_key.h"
#include "base/crypto/sodium.h"

namespace identity {

base::Result<NewIdentity> generate_identity_pkcs8() {
  crypto::ensure_sodium();
  crypto::Secret seed(32);
  randombytes_buf(seed.data(), seed.size());
  crypto::Secret doc = crypto::pkcs8_v1_from_seed(seed.span32());
  auto network = identity_from_pkcs8(doc.span());
  // Any failure is wrapped under kErrKey with the original error kept as its cause.
  if (!network) {
    return base::fail(base::Error::wrap(std::string(kErrKey), network.error(),
                                        base::ErrorKind::crypto));
  }
  return NewIdentity{std::move(doc), std::move(*network)};
}

}  // namespace identity
