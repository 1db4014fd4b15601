#include "screen-helper/capture/synthetic.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>

namespace capture::synthetic {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A monotonic clock that only moves when the source sleeps or the test says so.
struct FakeTime {
  Clock::time_point now = Clock::time_point(1000s);
  std::uint64_t wall = 1'700'000'000'000'000;
  int sleeps = 0;

  Clocks clocks() {
    return Clocks{
        .now = [this] { return now; },
        .sleep = [this](std::chrono::nanoseconds d) { ++sleeps; now += d; },
        .wall_us = [this] { return wall; },
    };
  }
};

std::array<std::uint8_t, 4> pixel(const CapturedFrame& f, std::uint32_t x, std::uint32_t y) {
  const std::size_t at = std::size_t(y) * f.stride + std::size_t(x) * 4;
  return {f.data[at], f.data[at + 1], f.data[at + 2], f.data[at + 3]};
}

TEST(SyntheticIdTest, SizesAndAreas) {
  struct Case {
    const char* id;
    std::uint32_t w, h;  // of the picture, rounded to even
    std::optional<ScreenRect> area;
  };
  const Case cases[] = {
      {"fake", 1280, 720, std::nullopt},
      {"fake:641x361", 640, 360, std::nullopt},
      {"fake:1920x1080@-1920,0", 1920, 1080, ScreenRect{-1920, 0, 1920, 1080}},
      {"fake:abc@5,5", 1280, 720, ScreenRect{5, 5, 1280, 720}},
      {"fake:+641x+361@+3,-4", 640, 360, ScreenRect{3, -4, 641, 361}},
      {"fake:640", 1280, 720, std::nullopt},
      {"fake:640x", 1280, 720, std::nullopt},
      {"fake:-640x480", 1280, 720, std::nullopt},
      {"fake:640x480 ", 1280, 720, std::nullopt},
      {"fake@10", 1280, 720, std::nullopt},
      {"fake@1,2,3", 1280, 720, std::nullopt},
      {"fake@+-1,2", 1280, 720, std::nullopt},
      {"fake:0x0", 0, 0, std::nullopt},
      {"fake:1x1", 0, 0, std::nullopt},
      {"fakeanything", 1280, 720, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    FakeTime time;
    SyntheticSource source(c.id, time.clocks());
    EXPECT_EQ(source.width(), c.w);
    EXPECT_EQ(source.height(), c.h);
    EXPECT_EQ(source.area(), c.area);
    EXPECT_EQ(source.kind(), "monitor");
    EXPECT_FALSE(source.is_ended());
    auto frame = source.next_frame(200ms);
    ASSERT_TRUE(frame.has_value());
    ASSERT_TRUE(frame->has_value());
    EXPECT_EQ((*frame)->width, c.w);
    EXPECT_EQ((*frame)->height, c.h);
    EXPECT_EQ((*frame)->stride, c.w * 4);
    EXPECT_EQ((*frame)->data.size(), std::size_t(c.w) * c.h * 4);
    EXPECT_EQ((*frame)->format, CaptureFormat::bgra);
  }
}

TEST(SyntheticPictureTest, FirstPictureColours) {
  FakeTime time;
  SyntheticSource source("fake", time.clocks());
  auto frame = source.next_frame(200ms);
  ASSERT_TRUE(frame && *frame);
  const CapturedFrame& f = **frame;
  EXPECT_EQ(f.capture_us, time.wall);
  EXPECT_EQ(pixel(f, 0, 0), (std::array<std::uint8_t, 4>{245, 240, 240, 255}));
  EXPECT_EQ(pixel(f, 64, 0), (std::array<std::uint8_t, 4>{212, 120, 0, 255}));
  // The square at t = 0 covers x 0..119, rows 60..179.
  for (auto [x, y] : {std::pair{0u, 60u}, {119u, 179u}, {60u, 100u}})
    EXPECT_EQ(pixel(f, x, y), (std::array<std::uint8_t, 4>{40, 40, 220, 255}));
  EXPECT_NE(pixel(f, 120, 100), (std::array<std::uint8_t, 4>{40, 40, 220, 255}));
  EXPECT_NE(pixel(f, 0, 59), (std::array<std::uint8_t, 4>{40, 40, 220, 255}));
  // A dashed rule: row 378 is below the middle and (378 / 3) % 6 == 0; x 49..62 is a gap.
  EXPECT_EQ(pixel(f, 0, 378), (std::array<std::uint8_t, 4>{20, 20, 20, 255}));
  EXPECT_NE(pixel(f, 50, 378), (std::array<std::uint8_t, 4>{20, 20, 20, 255}));
  EXPECT_NE(pixel(f, 0, 360), (std::array<std::uint8_t, 4>{20, 20, 20, 255}));
}

TEST(SyntheticPictureTest, SquareMovesAndClips) {
  // Two seconds in, the square is half-way: box_x = (640 - 120) × 0.5.
  const auto half = draw(2.0, 640, 360);
  auto at = [&](const std::vector<std::uint8_t>& d, std::uint32_t w, std::uint32_t x,
                std::uint32_t y) { return d[(std::size_t(y) * w + x) * 4 + 2]; };
  EXPECT_EQ(at(half, 640, 260, 100), 220);
  EXPECT_EQ(at(half, 640, 379, 100), 220);
  EXPECT_NE(at(half, 640, 259, 100), 220);
  // Narrow pictures keep the square at the left edge whatever the time.
  const auto narrow = draw(3.0, 100, 200);
  for (std::uint32_t x = 0; x < 100; ++x) EXPECT_EQ(at(narrow, 100, x, 60), 220);
  // A picture of at most 60 rows shows none.
  const auto flat = draw(0.0, 200, 60);
  for (std::size_t i = 2; i < flat.size(); i += 4) ASSERT_NE(flat[i], 220);
}

TEST(SyntheticPacingTest, OnePictureEvery33Milliseconds) {
  FakeTime time;
  SyntheticSource source("fake:64x64", time.clocks());
  const auto start = time.now;
  ASSERT_TRUE(source.next_frame(200ms)->has_value());
  EXPECT_EQ(time.now, start);  // at once
  EXPECT_EQ(time.sleeps, 0);

  ASSERT_TRUE(source.next_frame(200ms)->has_value());
  EXPECT_EQ(time.now - start, 33ms);

  // Right after a picture a short timeout gives nothing, after sleeping just that long.
  const auto before = time.now;
  EXPECT_FALSE(source.next_frame(10ms)->has_value());
  EXPECT_EQ(time.now - before, 10ms);
  ASSERT_TRUE(source.next_frame(200ms)->has_value());
  EXPECT_EQ(time.now - before, 33ms);

  // After a long pause one comes at once, the next a whole interval later: nothing made up.
  time.now += 1s;
  const auto resumed = time.now;
  ASSERT_TRUE(source.next_frame(200ms)->has_value());
  EXPECT_EQ(time.now, resumed);
  ASSERT_TRUE(source.next_frame(200ms)->has_value());
  EXPECT_EQ(time.now - resumed, 33ms);
}

TEST(SyntheticPacingTest, CurrentFrameIsDrawnNowAndLeavesThePaceAlone) {
  FakeTime time;
  SyntheticSource source("fake:240x120", time.clocks());
  const auto start = time.now;
  ASSERT_TRUE(source.next_frame(200ms)->has_value());
  time.now += 2s;  // the square has moved on
  time.wall = 42;
  auto now = source.current_frame();
  ASSERT_TRUE(now.has_value() && now->has_value());
  EXPECT_EQ(time.sleeps, 0);
  EXPECT_EQ((*now)->capture_us, 42u);
  EXPECT_EQ((*now)->data, codec::PlaneBytes(draw(2.0, 240, 120)));
  // The next picture was due at 33 ms and is late: it comes at once, as without the call.
  ASSERT_TRUE(source.next_frame(200ms)->has_value());
  EXPECT_EQ(time.now - start, 2s);
  EXPECT_EQ(time.sleeps, 0);
}

}  // namespace
}  // namespace capture::synthetic
