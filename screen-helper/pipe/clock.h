// The helper's wall clock: capture times, media headers and latency samples all use it.
#pragma once

#include <cstdint>
#include <ctime>

namespace helper_pipe {

// Microseconds since 1970-01-01 00:00 UTC; a time before 1970 gives 0.
std::uint64_t micros_since_epoch(timespec t);

// micros_since_epoch of CLOCK_REALTIME now. Never fails.
std::uint64_t now_us();

}  // namespace helper_pipe
