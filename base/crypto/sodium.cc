#include "base/crypto/sodium.h"

#include "base/sodium_once.h"

namespace crypto {

// One start-up point for the whole process lives in base/ (ids and encoders need it too).
void ensure_sodium() { base::ensure_sodium(); }

}  // namespace crypto
