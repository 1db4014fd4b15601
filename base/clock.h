// The core clock: the time stamp of every own event and of the core's other times.
//
// Wall-clock milliseconds since 1970 plus a test skew taken once per process from
// VOKRA_TEST_SKEW_MS, so a test can run two instances whose clocks disagree.
#pragma once

#include <cstdint>
#include <string_view>

namespace base {

// The skew a VOKRA_TEST_SKEW_MS value gives: an optional single "+" or "-" and one or more
// decimal digits within the signed 64-bit range, nothing else; any other text gives 0.
std::int64_t parse_skew(std::string_view text);

// Whole milliseconds since 1970 (a system time before 1970 counts as 0) plus the skew.
std::int64_t now_ms();

}  // namespace base

namespace store {

// The test clock skew in milliseconds: read once, on first use, thread-safe; 0 when
// VOKRA_TEST_SKEW_MS is absent or not a plain decimal integer.
std::int64_t test_skew_ms();

}  // namespace store
