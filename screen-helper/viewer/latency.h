// The viewer's latency bookkeeping after each presented redraw: the "shown" line once, and
// about once a second a "report" line with the frame rate, the median and 95th-percentile delay
// from the sharer's capture to this window (known only once a clock command gave the offset
// between the two clocks), the decode side's queue and the newest frame's sequence number.
#pragma once

#include <cstddef>

#include "screen-helper/viewer/window.h"

namespace viewer {

// Indices into n sorted samples.
constexpr std::size_t median_index(std::size_t n) { return n / 2; }
constexpr std::size_t p95_index(std::size_t n) { return n * 95 / 100; }

// After a redraw that began with a picture waiting: counts the newest decoded frame when it is
// new, samples its delay when the clock offset is known, and writes "shown" the first time.
void track_frame(ViewerApp& app);
// After every presented redraw: the report, when a whole second has passed since the last.
void report_tick(ViewerApp& app);

}  // namespace viewer
