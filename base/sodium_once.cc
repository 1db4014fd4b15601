#include "base/sodium_once.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace base {

void ensure_sodium() {
  // A function-local static runs sodium_init() exactly once, even under concurrent first use.
  static const bool ready = [] {
    if (sodium_init() < 0) {
      std::fputs("vokra: libsodium could not be initialised\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

}  // namespace base
