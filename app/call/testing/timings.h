// Test seams of call control: shorter waits, and a thread start that fails.
#pragma once

#include <string>

#include "app/call/timings.h"

namespace call::testing {

void set_timings(const Timings& t);
// The next output thread of a media helper fails to start with the system's text of `errnum`;
// 0 takes the seam away.
void fail_thread_start(int errnum);

}  // namespace call::testing
