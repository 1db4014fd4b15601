#include "core/crypto/sodium.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace crypto {

void ensure_sodium() {
  // A function-local static is initialised once, and other threads wait for it (C++11).
  static const bool ready = [] {
    // 0: initialised now; 1: already initialised (by another library in the process).
    if (sodium_init() < 0) {
      std::fputs("vokra: libsodium could not be initialised (sodium_init failed)\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

}  // namespace crypto
