// A capture source that needs no screen: a moving test picture, one every 33 ms, with which the
// whole share pipeline runs anywhere. Its id is any text beginning "fake", optionally followed by
// ":WIDTHxHEIGHT" and "@X,Y" (the monitor area it pretends to show); nothing after "fake" is an
// error, an unreadable part just falls back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "screen-helper/capture/frame.h"

namespace capture::synthetic {

inline constexpr std::uint32_t kDefaultWidth = 1280;
inline constexpr std::uint32_t kDefaultHeight = 720;
inline constexpr std::chrono::milliseconds kInterval{33};

struct SyntheticId {
  std::uint32_t width = kDefaultWidth;  // as requested, before rounding to even
  std::uint32_t height = kDefaultHeight;
  std::optional<ScreenRect> area;
  bool operator==(const SyntheticId&) const = default;
};

// Reads the text after the first four bytes of `id` (which the caller found to be "fake").
SyntheticId parse_id(std::string_view id);

// The picture at `t` seconds since the start, `width` × `height` pixels of bytes B, G, R, 255:
// drifting colour bars, dashed rules in the lower half and a red square sweeping across.
std::vector<std::uint8_t> draw(double t, std::uint32_t width, std::uint32_t height);

// The clocks the source paces itself by, replaceable in tests.
struct Clocks {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;
  std::function<std::uint64_t()> wall_us;
  static Clocks real();
};

class SyntheticSource final : public CaptureSource {
 public:
  explicit SyntheticSource(std::string_view id, Clocks clocks = Clocks::real());

  std::string kind() const override { return "monitor"; }
  // Sleeps at most `timeout` for the next due picture. Never fails.
  base::Result<std::optional<CapturedFrame>> next_frame(
      std::chrono::nanoseconds timeout) override;
  // The picture of this moment, with no effect on the pace of next_frame.
  base::Result<std::optional<CapturedFrame>> current_frame() override;
  bool is_ended() const override { return false; }
  std::optional<ScreenRect> area() const override { return area_; }

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

 private:
  Clocks clocks_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point next_due_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::optional<ScreenRect> area_;

  CapturedFrame picture_at(std::chrono::steady_clock::time_point when) const;
};

}  // namespace capture::synthetic
