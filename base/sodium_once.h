// libsodium start-up for base/: new_id() and the encoders call ensure_sodium() first.
#pragma once

namespace base {

// Initialises libsodium once per process (thread-safe). Aborts if it cannot: without a working
// random source no id or key the system makes would be safe.
void ensure_sodium();

}  // namespace base
