#include "screen-helper/capture/x11.h"

#include <gtest/gtest.h>

#include <deque>

#include "base/testing/log_lines.h"

namespace capture::x11 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A desktop of one 4 × 2 monitor "DP-1" whose events the test queues; time moves only when
// the duplication sleeps or waits.
struct FakeDesktop final : Desktop {
  struct Shared {
    Clock::time_point now = Clock::time_point(100s);
    std::vector<Clock::duration> sleeps;
    std::vector<Clock::time_point> opens;
    bool monitor_present = true;
    std::deque<Wake> wakes;
    std::uint8_t colour = 1;
    PointerReading pointer{1, 1, true};
    int grabs = 0;
    bool damage = true;
  };
  Shared* s;
  std::shared_ptr<std::vector<std::uint8_t>> pixels;
  explicit FakeDesktop(Shared* shared) : s(shared) {}

  base::Result<std::vector<MonitorInfo>> monitors() override {
    s->opens.push_back(s->now);
    if (!s->monitor_present) return std::vector<MonitorInfo>{{"HDMI-1", {0, 0, 8, 8}}};
    return std::vector<MonitorInfo>{{"HDMI-1", {0, 0, 8, 8}}, {"DP-1", {8, 0, 4, 2}}};
  }
  base::Result<void> watch(const ScreenRect&) override { return {}; }
  bool reports_damage() const override { return s->damage; }
  base::Result<Wake> wait(std::chrono::milliseconds timeout) override {
    if (!s->wakes.empty()) {
      Wake w = s->wakes.front();
      s->wakes.pop_front();
      return w;
    }
    s->now += timeout;
    return Wake{};
  }
  // As the real one: a buffer still held by somebody is never grabbed into.
  base::Result<GrabbedPixels> grab() override {
    ++s->grabs;
    if (!pixels || pixels.use_count() > 1) pixels = std::make_shared<std::vector<std::uint8_t>>();
    pixels->assign(4 * 2 * 4, s->colour);
    return GrabbedPixels{.owner = pixels, .bytes = *pixels};
  }
  std::optional<PointerReading> query_pointer() override { return s->pointer; }
  std::optional<CursorImage> cursor_image() override {
    return CursorImage{{0xFF000000u}, 1, 1, 0, 0};  // one opaque black pixel
  }
};

struct Fixture {
  FakeDesktop::Shared shared;
  Clocks clocks() {
    return Clocks{.now = [this] { return shared.now; },
                  .sleep = [this](std::chrono::nanoseconds d) {
                    shared.sleeps.push_back(d);
                    shared.now += d;
                  }};
  }
  MonitorDuplication open() {
    auto d = open_duplication("DP-1", std::make_unique<FakeDesktop>(&shared), clocks());
    EXPECT_TRUE(d.has_value());
    return std::move(*d);
  }
};

TEST(DuplicationTest, FirstCallGivesThePictureThenOnlyChangesCount) {
  Fixture f;
  MonitorDuplication d = f.open();
  EXPECT_EQ(d.width, 4u);
  EXPECT_EQ(d.height, 2u);
  auto first = capture_frame(d, 100ms);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(*first);
  codec::PlaneBytes out = compose_frame(d);
  ASSERT_EQ(out.size(), 32u);
  // The pointer (1, 1) on the root is left of this monitor at x = 8: not drawn.
  EXPECT_EQ(out[0], 1);

  EXPECT_EQ(capture_frame(d, 100ms).value(), false);  // quiet: the whole timeout passes
  f.shared.pointer = {3, 1, true};
  EXPECT_EQ(capture_frame(d, 100ms).value(), false);  // moving over the other monitor
  f.shared.pointer = {9, 1, true};
  EXPECT_EQ(capture_frame(d, 100ms).value(), true);   // moved onto the monitor
  out = compose_frame(d);
  EXPECT_EQ(out[(1 * 4 + 1) * 4], 0);  // drawn at (9 − 8, 1)
  f.shared.colour = 7;
  f.shared.wakes.push_back(Wake{.damage = true});
  EXPECT_EQ(capture_frame(d, 100ms).value(), true);
  EXPECT_EQ(d.picture.bytes[0], 7);
}

// Pictures are handed on without a copy, so a later capture must never change one still held,
// and a pointer moving over an unchanged picture must leave no trace where it was.
TEST(DuplicationTest, HeldPicturesNeverChangeAndTheOldPointerIsWipedOut) {
  Fixture f;
  MonitorDuplication d = f.open();
  f.shared.pointer = {9, 0, true};
  ASSERT_TRUE(capture_frame(d, 10ms).value());
  codec::PlaneBytes held = compose_frame(d);
  const std::vector<std::uint8_t> was(held.begin(), held.end());
  EXPECT_EQ(held[(0 * 4 + 1) * 4], 0);

  auto pixel = [](const codec::PlaneBytes& p, int x, int y) { return p[(y * 4 + x) * 4]; };
  f.shared.pointer = {11, 1, true};
  ASSERT_TRUE(capture_frame(d, 10ms).value());
  codec::PlaneBytes moved = compose_frame(d);
  EXPECT_EQ(std::vector<std::uint8_t>(held.begin(), held.end()), was);
  EXPECT_NE(moved.data(), held.data());  // drawn on a copy
  EXPECT_EQ(pixel(moved, 1, 0), 1);      // the old pointer is gone
  EXPECT_EQ(pixel(moved, 3, 1), 0);

  f.shared.colour = 5;
  f.shared.wakes.push_back(Wake{.damage = true});
  ASSERT_TRUE(capture_frame(d, 10ms).value());
  codec::PlaneBytes grabbed = compose_frame(d);
  EXPECT_EQ(std::vector<std::uint8_t>(held.begin(), held.end()), was);
  EXPECT_EQ(pixel(moved, 3, 1), 0);
  EXPECT_EQ(pixel(moved, 0, 0), 1);
  EXPECT_EQ(pixel(grabbed, 0, 0), 5);

  // Nobody holds the picture any more: the pointer is moved in place.
  const std::uint8_t* at = grabbed.data();
  grabbed = {};
  held = {};
  moved = {};
  f.shared.pointer = {8, 0, true};
  ASSERT_TRUE(capture_frame(d, 10ms).value());
  codec::PlaneBytes again = compose_frame(d);
  EXPECT_EQ(again.data(), at);
  EXPECT_EQ(pixel(again, 0, 0), 0);
  EXPECT_EQ(pixel(again, 3, 1), 5);
}

// What a share loop asks for a key frame on a still screen, having kept no picture itself.
TEST(DuplicationTest, CurrentFrameIsThePictureAsItStandsChangedOrNot) {
  Fixture f;
  MonitorDuplication d = f.open();
  f.shared.pointer = {9, 0, true};
  // Before any capture: the first grab.
  auto first = current_frame(d);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((**first)[0], 1);
  EXPECT_EQ((**first)[1 * 4], 0);  // the pointer drawn at (1, 0)
  const std::uint8_t* at = (*first)->data();
  first = {};

  // Nothing changed: the same picture, grabbed no more, in the buffer just let go.
  const int grabs = f.shared.grabs;
  auto still = current_frame(d);
  ASSERT_TRUE(still.has_value() && still->has_value());
  EXPECT_EQ(f.shared.grabs, grabs);
  EXPECT_EQ((*still)->data(), at);
  EXPECT_EQ((**still)[1 * 4], 0);
  still = {};

  // A change not yet captured is taken in, and no later capture reports it again.
  f.shared.colour = 6;
  f.shared.wakes.push_back(Wake{.damage = true});
  auto changed = current_frame(d);
  ASSERT_TRUE(changed.has_value() && changed->has_value());
  EXPECT_EQ((**changed)[0], 6);
  EXPECT_EQ((*changed)->data(), at);
  changed = {};
  EXPECT_FALSE(capture_frame(d, 10ms).value());

  // Lost: nothing to show.
  f.shared.wakes.push_back(Wake{.lost = "RandR"});
  auto lost = current_frame(d);
  ASSERT_TRUE(lost.has_value());
  EXPECT_FALSE(lost->has_value());
}

TEST(DuplicationTest, WithoutDamageReportsEveryCallGrabsAndCompares) {
  Fixture f;
  f.shared.damage = false;
  MonitorDuplication d = f.open();
  EXPECT_TRUE(capture_frame(d, 50ms).value());
  const int grabs = f.shared.grabs;
  EXPECT_FALSE(capture_frame(d, 50ms).value());
  EXPECT_EQ(f.shared.grabs, grabs + 1);
  f.shared.colour = 9;
  EXPECT_TRUE(capture_frame(d, 50ms).value());
  EXPECT_EQ(d.picture.bytes[5], 9);
}

TEST(DuplicationTest, LostMonitorIsReopenedQuietlyAtMostEvery250ms) {
  base::log::get("vokra_screen::capture::dxgi")->set_level(spdlog::level::debug);
  logtest::LogLines log("vokra_screen::capture::dxgi");
  Fixture f;
  MonitorDuplication d = f.open();
  ASSERT_TRUE(capture_frame(d, 10ms).value());
  f.shared.opens.clear();
  f.shared.monitor_present = false;
  f.shared.wakes.push_back(Wake{.lost = "RandR"});

  const auto start = f.shared.now;
  int changed = 0;
  while (f.shared.now - start < 1200ms) {
    auto r = capture_frame(d, 100ms);
    ASSERT_TRUE(r.has_value());
    changed += *r;
  }
  EXPECT_EQ(changed, 0);
  f.shared.monitor_present = true;
  bool back = false;
  while (!back && f.shared.now - start < 2000ms) back = capture_frame(d, 100ms).value();
  EXPECT_TRUE(back);

  int lost_lines = 0, reopen_lines = 0;
  for (const auto& line : log.lines()) {
    lost_lines += line == "info duplicación perdida (RandR): se rehace";
    reopen_lines += line == "debug reabrir duplicación: no está la salida DP-1";
  }
  EXPECT_EQ(lost_lines, 1);
  ASSERT_GE(f.shared.opens.size(), 4u);
  EXPECT_EQ(reopen_lines, static_cast<int>(f.shared.opens.size()) - 1);
  for (std::size_t k = 1; k < f.shared.opens.size(); ++k) {
    EXPECT_GE(f.shared.opens[k] - f.shared.opens[k - 1], 250ms);
  }
  for (auto s : f.shared.sleeps) EXPECT_LE(s, 50ms);
}

TEST(DuplicationTest, ClockBeforeTheLastOpenCountsAsNoTimePassed) {
  Fixture f;
  MonitorDuplication d = f.open();
  ASSERT_TRUE(capture_frame(d, 10ms).value());
  f.shared.wakes.push_back(Wake{.lost = "error X 8"});
  EXPECT_FALSE(capture_frame(d, 10ms).value());
  f.shared.now = *d.last_open - 5s;
  f.shared.opens.clear();
  EXPECT_FALSE(capture_frame(d, 10ms).value());
  EXPECT_TRUE(f.shared.opens.empty());
  ASSERT_FALSE(f.shared.sleeps.empty());
  EXPECT_EQ(f.shared.sleeps.back(), 10ms);
}

TEST(FindMonitorTest, ByExactName) {
  const std::vector<MonitorInfo> monitors = {{"HDMI-1", {0, 0, 8, 8}}, {"DP-1", {8, 0, 4, 2}}};
  EXPECT_EQ(find_monitor(monitors, "DP-1")->rect.x, 8);
  EXPECT_EQ(find_monitor(monitors, "DP").error().display(), "no está la salida DP");
}

}  // namespace
}  // namespace capture::x11
