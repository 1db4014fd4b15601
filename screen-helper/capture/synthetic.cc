/*
 * Generates a moving test picture and hands it out at a steady pace with no screen. parse_id reads
 * an optional size and position from the id text. SyntheticSource rounds that size down to even
 * and notes its start time; each next_frame waits up to its timeout for the due time, then moves
 * the due time on by kInterval. picture_at turns elapsed time into seconds for draw, which builds
 * one row of bars, copies it into every row, then lays dashed rules and the square over it. All
 * time comes through Clocks, so tests can drive it.
 */
#include "screen-helper/capture/synthetic.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <type_traits>

#include "screen-helper/pipe/clock.h"

namespace capture::synthetic {
namespace {

struct Rgb {
  std::uint8_t r, g, b;
};
// Colours in R, G, B order; put writes them as B, G, R.
constexpr std::array<Rgb, 6> kPalette = {{
    {240, 240, 245}, {0, 120, 212}, {250, 250, 250},
    {107, 76, 255},  {245, 245, 247}, {30, 30, 34},
}};
constexpr Rgb kSquare = {220, 40, 40};
constexpr Rgb kRule = {20, 20, 20};
constexpr std::uint32_t kSquareSide = 120;
constexpr std::uint32_t kSquareTop = 60;
// 60 + 120 - 1: the square is 120 rows tall.
constexpr std::uint32_t kSquareBottom = 179;  // inclusive

// Decimal digits after an optional "+" (or, for a signed type, "-"); nothing else.
template <class T>
std::optional<T> parse_int(std::string_view text) {
  std::string_view digits = text;
  // The sign is checked on a copy so `text` keeps it for from_chars. "-" counts only for signed
  // types, and "+-1" fails because '-' is not a digit after "+".
  if (!digits.empty() && (digits.front() == '+' || (std::is_signed_v<T> && digits.front() == '-')))
    digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);  // std::from_chars takes only "-"
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed: "480 " with a trailing space fails, as does a value out of
  // T's range.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Truncation toward zero into u64, saturating at both ends.
std::uint64_t saturate_u64(double v) {
  // Also catches NaN, which compares false.
  if (!(v > 0)) return 0;
  // 2^64 and above would be undefined to convert, so they saturate.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

void put(std::uint8_t* px, Rgb c) {
  px[0] = c.b;
  px[1] = c.g;
  px[2] = c.r;
  px[3] = 255;
}

}  // namespace

SyntheticId parse_id(std::string_view id) {
  SyntheticId out;
  // The first four bytes are skipped whatever they are; a shorter id leaves nothing to parse.
  std::string_view rest = id.substr(std::min<std::size_t>(4, id.size()));
  const std::size_t at = rest.find('@');
  const std::string_view size = rest.substr(0, at);
  if (size.starts_with(':')) {
    const std::string_view dims = size.substr(1);
    const std::size_t x = dims.find('x');
    if (x != std::string_view::npos) {
      const auto w = parse_int<std::uint32_t>(dims.substr(0, x));
      const auto h = parse_int<std::uint32_t>(dims.substr(x + 1));
      // Both numbers must parse or the defaults stay: "fake:640x" keeps 1280 × 720.
      if (w && h) {
        out.width = *w;
        out.height = *h;
      }
    }
  }
  if (at != std::string_view::npos) {
    const std::string_view pos = rest.substr(at + 1);
    const std::size_t comma = pos.find(',');
    if (comma != std::string_view::npos) {
      const auto x = parse_int<std::int32_t>(pos.substr(0, comma));
      const auto y = parse_int<std::int32_t>(pos.substr(comma + 1));
      // The area takes the size as requested, before rounding, or the defaults: "fake:abc@5,5"
      // gives {5, 5, 1280, 720}.
      if (x && y) out.area = ScreenRect{*x, *y, out.width, out.height};
    }
  }
  return out;
}

std::vector<std::uint8_t> draw(double t, std::uint32_t width, std::uint32_t height) {
  // Bars drift 120 pixels a second; each is 64 pixels wide, so the six colours repeat every 384
  // pixels.
  const std::uint64_t phase = saturate_u64(120.0 * t);
  const double turn = t / 4.0;
  const double room = width > kSquareSide ? double(width - kSquareSide) : 0.0;
  // One sweep every 4 seconds: at t = 2 with width 640, room 520 × 0.5 gives box_x 260.
  const std::uint64_t box_x = saturate_u64(room * (turn - std::floor(turn)));
  const std::size_t row_bytes = std::size_t(width) * 4;
  std::vector<std::uint8_t> data(row_bytes * height);
  if (data.empty()) return data;
  // Every row starts as the bars, which depend on x only; the rules and the square go on top.
  std::vector<std::uint8_t> bars(row_bytes);
  for (std::uint32_t x = 0; x < width; ++x)
    put(&bars[std::size_t(x) * 4], kPalette[((phase + x) / 64) % 6]);
  // Clipped at the right edge; at width 120 or less, room is 0 and the square spans from 0 to the
  // edge.
  const std::uint64_t square_end = std::min<std::uint64_t>(box_x + kSquareSide, width);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* row = data.data() + std::size_t(y) * row_bytes;
    std::memcpy(row, bars.data(), row_bytes);
    // Three-row rules every 18 rows below the middle; within a rule, each 63 pixels are 49 on and
    // 14 off.
    if (y > height / 2 && (y / 3) % 6 == 0) {
      for (std::uint32_t x = 0; x < width; ++x)
        if ((x / 7) % 9 < 7) put(row + std::size_t(x) * 4, kRule);
    }
    if (y >= kSquareTop && y <= kSquareBottom) {
      for (std::uint64_t x = box_x; x < square_end; ++x) put(row + x * 4, kSquare);
    }
  }
  return data;
}

Clocks Clocks::real() {
  return Clocks{
      .now = [] { return std::chrono::steady_clock::now(); },
      .sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); },
      .wall_us = [] { return helper_pipe::now_us(); },
  };
}

SyntheticSource::SyntheticSource(std::string_view id, Clocks clocks)
    : clocks_(std::move(clocks)), start_(clocks_.now()), next_due_(start_) {
  const SyntheticId parsed = parse_id(id);
  // Rounds down to even: 641 gives 640, 1 gives 0.
  width_ = parsed.width & ~1u;
  height_ = parsed.height & ~1u;
  area_ = parsed.area;
}

base::Result<std::optional<CapturedFrame>> SyntheticSource::next_frame(
    std::chrono::nanoseconds timeout) {
  auto now = clocks_.now();
  if (now < next_due_) {
    clocks_.sleep(std::min<std::chrono::nanoseconds>(timeout, next_due_ - now));
    now = clocks_.now();
    // Still early after the capped sleep: no picture and no error.
    if (now < next_due_) return std::nullopt;
  }
  // A late caller gets one picture now and the next a whole interval later, never a burst.
  next_due_ += kInterval;
  const auto fresh = clocks_.now();
  // After a pause the schedule restarts from now: a caller back after 1 s gets one picture, then
  // the next 33 ms later.
  if (next_due_ < fresh) next_due_ = fresh + kInterval;
  return picture_at(fresh);
}

base::Result<std::optional<CapturedFrame>> SyntheticSource::current_frame() {
  return picture_at(clocks_.now());
}

CapturedFrame SyntheticSource::picture_at(std::chrono::steady_clock::time_point when) const {
  // Elapsed seconds, 0 for any time not after the start.
  const double t = when > start_ ? std::chrono::duration<double>(when - start_).count() : 0.0;
  CapturedFrame frame;
  frame.data = draw(t, width_, height_);
  // Stamped from the wall clock, not the steady clock that paces frames.
  frame.capture_us = clocks_.wall_us();
  frame.width = width_;
  frame.height = height_;
  frame.stride = width_ * 4;
  frame.format = CaptureFormat::bgra;
  return frame;
}

}  // namespace capture::synthetic
