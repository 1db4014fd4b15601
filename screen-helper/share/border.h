// The red frame drawn on the sharer's screen along the edges of a shared monitor: a band 5
// pixels wide that takes neither the focus nor the mouse (clicks fall through to what lies
// beneath) and puts itself back on top whenever another window covers it. X has no exclusion
// from capture, so the frame is part of the captured pictures. It runs on a thread of its own,
// "borde", with its own X connection, and ends with the process; the share loop only starts it.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "screen-helper/capture/frame.h"

namespace share {

inline constexpr std::uint32_t kBorderWidth = 5;
inline constexpr std::uint8_t kBorderRed = 232, kBorderGreen = 72, kBorderBlue = 72;

// Makes the frame around `area` and starts its thread. Fails when the window cannot be made
// (no X server, no SHAPE extension), so that a share never reports a border it has not got.
base::Result<void> start_border_window(const capture::ScreenRect& area);

// Makes the frame around `area` and serves it on the calling thread until its connection ends.
void run_border_window(const capture::ScreenRect& area);

}  // namespace share
