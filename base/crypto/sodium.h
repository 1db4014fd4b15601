// libsodium start-up: every user of libsodium calls ensure_sodium() first.
#pragma once

namespace crypto {

// Initialises libsodium once per process (thread-safe); aborts if it cannot, since no key,
// signature or random number would be safe after that.
void ensure_sodium();

}  // namespace crypto
