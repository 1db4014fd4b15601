// The one form in which every capture source hands over its pictures, and the small interface
// the share loop drives a source through. A source is owned and called by one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "screen-helper/codec/codec.h"

namespace capture {

// The byte order of a captured pixel; every pixel is four bytes and nobody reads the fourth.
enum class CaptureFormat : std::uint8_t {
  bgra = 0,  // the synthetic source (fourth byte 255)
  rgba = 1,
  bgrx = 2,  // the desktop sources
  rgbx = 3,
};

// A rectangle of the desktop in physical pixels.
struct ScreenRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  bool operator==(const ScreenRect&) const = default;
};

// A picture: rows top to bottom, `stride` bytes apart (every source gives width × 4). Its bytes
// may be a desktop's own buffer, which is not written again while any frame holds it.
struct CapturedFrame {
  codec::PlaneBytes data;
  std::uint64_t capture_us = 0;  // wall clock, microseconds since 1970, taken once it was ready
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  CaptureFormat format = CaptureFormat::bgrx;
};

class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  // "monitor" or "window".
  virtual std::string kind() const = 0;
  // The next new picture; nothing when none came within `timeout`.
  virtual base::Result<std::optional<CapturedFrame>> next_frame(
      std::chrono::nanoseconds timeout) = 0;
  // The picture as it stands now, also when nothing changed since the last one, without
  // waiting; nothing when the source has none to show (a minimised or ended window, a lost
  // monitor). A caller that needs a picture again asks for this instead of keeping the last one,
  // which a desktop source could then not grab into.
  virtual base::Result<std::optional<CapturedFrame>> current_frame() = 0;
  // True once the source can never deliver again (a shared window was closed).
  virtual bool is_ended() const = 0;
  // The desktop area shown, when the source is a whole monitor.
  virtual std::optional<ScreenRect> area() const = 0;
};

}  // namespace capture
