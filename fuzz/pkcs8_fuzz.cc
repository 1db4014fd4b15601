// Fuzzes the PKCS#8 reader (key files come from disk and may be anything): no input may crash
// it, and a document it accepts must name the same key as the v1 document written back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "base/crypto/signing_key.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto key = crypto::identity_from_pkcs8(std::span<const std::uint8_t>(data, size));
  if (!key) return 0;
  auto doc = crypto::pkcs8_v1_from_seed(key->seed());
  auto again = crypto::identity_from_pkcs8(doc.span());
  if (!again || again->public_key() != key->public_key()) {
    std::fputs("pkcs8_fuzz: the written document does not read back\n", stderr);
    std::abort();
  }
  return 0;
}
