// The fake microphone's signal: faint uniform noise (level 0) with a 250 ms harmonic burst
// every 2 s (block level about 0.74), so a call can be tested end to end without a device.
// Pure function of the time and the caller's noise state.
#pragma once

#include <cstdint>

namespace media_audio {

// One sample at `t_us` microseconds; advances `noise_state` (a 32-bit LCG, started at 12345 by
// the engine) by one step.
float test_tone(std::uint64_t t_us, std::uint32_t& noise_state);

}  // namespace media_audio
