/*
 * Draws a 32-byte seed from libsodium's random source and builds the v1 PKCS#8 document from it.
 * Building the network identity from the document serves as its check, and a failure is wrapped
 * under "llave" with the crypto kind.
 */
#include "core/keys/generate.h"

#include <sodium.h>

#include "core/crypto/signing_key.h"
#include "core/crypto/sodium.h"

namespace crypto {

core::Result<NewIdentity> generate_identity_pkcs8() {
  ensure_sodium();
  Secret seed(32);
  randombytes_buf(seed.data(), seed.size());
  Secret doc = pkcs8_v1_from_seed(seed.span32());
  auto network = identity::identity_from_pkcs8(doc.span());
  if (!network) {
    return core::fail(core::Error::wrap(std::string(kErrKey), network.error(),
                                        core::ErrorKind::crypto));
  }
  return NewIdentity{std::move(doc), std::move(*network)};
}

}  // namespace crypto
