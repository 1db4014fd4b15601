// Baselines of h264_bench that live in units of their own.
#pragma once

#include <cstdint>
#include <vector>

namespace h264_bench {

// Frames per second of a bare OpenH264 encoder, set up as the helper's, on packed I420 pictures.
double bare_openh264_fps(const char* library, const std::vector<std::vector<std::uint8_t>>& i420, int w, int h,
                         int threads);

}  // namespace h264_bench
