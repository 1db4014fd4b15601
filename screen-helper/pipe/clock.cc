/*
 * Converts CLOCK_REALTIME readings to microseconds since the epoch; leftover nanoseconds are
 * truncated and negative seconds give zero.
 */
#include "screen-helper/pipe/clock.h"

namespace helper_pipe {

std::uint64_t micros_since_epoch(timespec t) {
  if (t.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000 + static_cast<std::uint64_t>(t.tv_nsec) / 1000;
}

std::uint64_t now_us() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return micros_since_epoch(t);
}

}  // namespace helper_pipe
