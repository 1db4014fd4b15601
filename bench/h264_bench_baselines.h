// Baselines of h264_bench that live in units of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace h264_bench {

// A bare OpenH264 encoder, set up as the helper's, encoding packed I420 pictures; `begin` is
// called once picture 0 is encoded. False when the library does not load.
bool bare_openh264_run(const char* library, const std::vector<std::vector<std::uint8_t>>& i420, int w, int h,
                       int threads, const std::function<void()>& begin);

}  // namespace h264_bench
