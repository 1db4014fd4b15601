#include "core/crypto/sodium.h"

#include "core/base/sodium_once.h"

namespace crypto {

// One start-up point for the whole process lives in core/base (ids and encoders need it too).
void ensure_sodium() { core::ensure_sodium(); }

}  // namespace crypto
