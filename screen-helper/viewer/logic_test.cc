// The viewer's rules that need no window: commands and the state they leave, double clicks,
// the interface texts, the font families, and the latency reports on a fake clock.
#include <gtest/gtest.h>
#include <imgui.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "screen-helper/pipe/clock.h"
#include "screen-helper/video/renderer.h"
#include "screen-helper/viewer/latency.h"
#include "screen-helper/viewer/overlay.h"
#include "screen-helper/viewer/window.h"

namespace viewer {
namespace {

using namespace std::chrono_literals;
using S = ViewerState;

// Dereferenced unchecked, so every text given here must be valid JSON.
json::Value parse(std::string_view text) { return *json::Value::from_str(text); }

// Wraps a ViewerApp whose clock reads `now`, so tests move time by adding to it, and whose output
// goes to an anonymous memory file that lines() reads back.
struct App {
  // memfd_create gives a file with no path; the destructor closes it.
  int fd = memfd_create("viewer-logic", 0);
  helper_pipe::Output out{fd};
  Clock::time_point t0 = Clock::now();
  Clock::time_point now = t0;
  // Declared after now because the ViewerApp constructor calls the injected clock at once, and
  // that clock reads now.
  ViewerApp app;
  explicit App(entry::ViewOptions o = {})
      : app(std::move(o), std::make_shared<DecodeShared>(), [this] { return now; }) {
    app.out = &out;
  }
  ~App() { close(fd); }
  std::vector<std::string> lines() const {
    std::string s;
    char buf[4096];
    // pread from offset 0 ignores the file position left by writes, so lines() can be called again
    // and again.
    for (off_t at = 0;;) {
      const ssize_t n = pread(fd, buf, sizeof buf, at);
      if (n <= 0) break;
      s.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    std::vector<std::string> v;
    // Splits the text at each newline into one entry per line.
    for (std::size_t at = 0; at < s.size();) {
      const std::size_t nl = s.find('\n', at);
      v.push_back(s.substr(at, nl - at));
      at = nl + 1;
    }
    return v;
  }
};

// Checks each of the five states against a frame and against the five commands; column 0 goes
// through after_frame instead of apply_command.
TEST(ViewerLogic, StateTable) {
  const S states[] = {S::Connecting, S::Live, S::Paused, S::Lost, S::Ended};
  const char* inputs[] = {"frame",
                          R"({"ev":"live"})",
                          R"({"ev":"paused","on":true})",
                          R"({"ev":"paused"})",
                          R"({"ev":"lost"})",
                          R"({"ev":"ended"})"};
  // Rows: from; columns: the inputs above.
  const S table[5][6] = {
      {S::Live, S::Live, S::Paused, S::Live, S::Lost, S::Ended},
      {S::Live, S::Live, S::Paused, S::Live, S::Lost, S::Ended},
      {S::Paused, S::Live, S::Paused, S::Live, S::Lost, S::Ended},
      {S::Live, S::Live, S::Paused, S::Live, S::Lost, S::Ended},
      {S::Ended, S::Live, S::Paused, S::Live, S::Lost, S::Ended},
  };
  for (int from = 0; from < 5; ++from) {
    for (int in = 0; in < 6; ++in) {
      App a;
      a.app.state = states[from];
      if (in == 0) {
        a.app.state = after_frame(a.app.state);
      } else {
        apply_command(a.app, parse(inputs[in]));
      }
      EXPECT_EQ(a.app.state, table[from][in]) << "from " << from << " by " << inputs[in];
    }
  }
}

// A pause needs the boolean true; malformed commands leave the fresh app in Connecting and do not
// set leave.
TEST(ViewerLogic, PausedWithAnythingButTrueIsLiveAndUnknownCommandsChangeNothing) {
  for (const char* c : {R"({"ev":"paused","on":1})", R"({"ev":"paused","on":"true"})",
                        R"({"ev":"paused","on":false})"}) {
    App a;
    apply_command(a.app, parse(c));
    EXPECT_EQ(a.app.state, S::Live) << c;
  }
  for (const char* c : {"5", R"("live")", R"({"ev":"Live"})", R"({"ev":5})", R"({"on":true})",
                        R"([{"ev":"live"}])"}) {
    App a;
    apply_command(a.app, parse(c));
    EXPECT_EQ(a.app.state, S::Connecting) << c;
    EXPECT_FALSE(a.app.leave) << c;
  }
}

// Starting each case from 7 shows that a clock command clears the old offset; 9223372036854775808
// is one past INT64_MAX, so it is left unset.
TEST(ViewerLogic, ClockTakesOnlyIntegersWithinSigned64Bits) {
  struct Case {
    const char* offset;
    std::optional<std::int64_t> want;
  };
  for (const Case& c : {Case{"0", 0}, Case{"-1500", -1500}, Case{"9223372036854775807", INT64_MAX},
                        Case{"-9223372036854775808", INT64_MIN}, Case{"1.5", std::nullopt},
                        Case{"1e3", std::nullopt}, Case{"9223372036854775808", std::nullopt},
                        Case{"\"5\"", std::nullopt}}) {
    App a;
    a.app.clock_offset_us = 7;
    apply_command(a.app, parse(std::string(R"({"ev":"clock","offset_us":)") + c.offset + "}"));
    EXPECT_EQ(a.app.clock_offset_us, c.want) << c.offset;
  }
  App a;
  a.app.clock_offset_us = 7;
  // Without offset_us the offset is cleared too.
  apply_command(a.app, parse(R"({"ev":"clock"})"));
  EXPECT_EQ(a.app.clock_offset_us, std::nullopt);
}

// Also checks that none of these commands writes an output line.
TEST(ViewerLogic, TitleTakesOnlyStringsAndCloseLeaves) {
  App a(entry::ViewOptions{.title = "T"});
  apply_command(a.app, parse(R"({"ev":"title","title":5})"));
  EXPECT_EQ(a.app.title, "T");
  apply_command(a.app, parse(R"({"ev":"title","title":"Pantalla de Ana"})"));
  EXPECT_EQ(a.app.title, "Pantalla de Ana");
  apply_command(a.app, parse(R"({"ev":"focus"})"));  // no window: nothing
  EXPECT_FALSE(a.app.leave);
  apply_command(a.app, parse(R"({"ev":"close"})"));
  EXPECT_TRUE(a.app.leave);
  EXPECT_TRUE(a.lines().empty());
}

// Presses at t0 and t0+390ms toggle full screen and clear the remembered press. The press at t0+1s
// starts over, and the next comes 400 ms later, too late, so it only replaces the remembered time.
TEST(ViewerLogic, DoubleClickIsASecondPressWithinPointFourSeconds) {
  EXPECT_TRUE(is_double_click(390ms));
  EXPECT_TRUE(is_double_click(399'999'999ns));
  EXPECT_FALSE(is_double_click(400ms));
  EXPECT_FALSE(is_double_click(1390ms));
  App a;
  left_press(a.app, a.t0);
  left_press(a.app, a.t0 + 390ms);
  EXPECT_TRUE(a.app.is_fullscreen);
  EXPECT_FALSE(a.app.last_click_at);
  left_press(a.app, a.t0 + 1s);
  left_press(a.app, a.t0 + 1400ms);  // 0.40 s: a new first press
  EXPECT_TRUE(a.app.is_fullscreen);
  EXPECT_EQ(a.app.last_click_at, a.t0 + 1400ms);
}

// 1920x1080 at scale 1 gives 1344x756. 1024x768 gives 716.8 wide, raised to 800, and 537.6 high.
// At scale 2 both sides are raised to the minimum.
TEST(ViewerLogic, InitialSize) {
  EXPECT_EQ(initial_size(1920, 1080, 1.0f), (std::pair<double, double>{1344, 756}));
  const auto [w, h] = initial_size(1024, 768, 1.0f);
  EXPECT_EQ(w, 800);
  EXPECT_NEAR(h, 537.6, 1e-9);
  EXPECT_EQ(initial_size(1920, 1080, 2.0f), (std::pair<double, double>{800, 480}));
}

// An empty string is still a string and is used; a number, a missing key or a non-object ui falls
// back.
TEST(ViewerLogic, UiTextTakesStringsOnly) {
  const json::Value ui = parse(R"({"paused":"En pausa","lost":"","ended":5})");
  EXPECT_EQ(ui_text(ui, "paused", "Paused"), "En pausa");
  EXPECT_EQ(ui_text(ui, "lost", "Lost"), "");
  EXPECT_EQ(ui_text(ui, "ended", "Sharing has ended"), "Sharing has ended");
  EXPECT_EQ(ui_text(ui, "close", "Close"), "Close");
  EXPECT_EQ(ui_text(parse(R"(["paused"])"), "paused", "Paused"), "Paused");
  EXPECT_EQ(ui_text(json::Value(), "paused", "Paused"), "Paused");
}

// Rounds to the nearest millisecond and shows negatives and NaN as 0 ms; badge_fill scales every
// byte, alpha included.
TEST(ViewerLogic, ReadoutAndBadgeFill) {
  EXPECT_EQ(latency_text(84.4), "84 ms");
  EXPECT_EQ(latency_text(84.6), "85 ms");
  EXPECT_EQ(latency_text(-3), "0 ms");
  EXPECT_EQ(latency_text(std::nan("")), "0 ms");
  EXPECT_EQ(badge_fill(Palette::light().accent), (Palette::Rgba{0, 19, 34, 41}));
  EXPECT_EQ(badge_fill(Palette::dark().accent), (Palette::Rgba{12, 26, 38, 41}));
}

// Builds a throwaway font tree in the temp directory, named by process id, with truetype and
// opentype noto folders; put writes a placeholder file at a relative path.
class FontFolder : public ::testing::Test {
 protected:
  std::filesystem::path root = std::filesystem::temp_directory_path() /
                               ("viewer-fonts-" + std::to_string(getpid()));
  void SetUp() override {
    std::filesystem::create_directories(root / "truetype/noto");
    std::filesystem::create_directories(root / "opentype/noto");
  }
  void TearDown() override { std::filesystem::remove_all(root); }
  void put(const std::string& rel) { std::ofstream(root / rel) << "font"; }
  static std::vector<std::string> names(const std::vector<FontFile>& files) {
    std::vector<std::string> v;
    for (const auto& f : files) v.push_back(f.name);
    return v;
  }
};

// Without a bold face the semibold list repeats the proportional one; the single collection file
// gives three CJK families as faces 2, 0 and 1 and shares one byte buffer.
TEST_F(FontFolder, WithoutTheBoldFaceTheSemiboldFamilyIsTheProportionalOne) {
  put("truetype/noto/NotoSans-Regular.ttf");
  put("opentype/noto/NotoSansCJK-Regular.ttc");
  put("truetype/noto/NotoSansDevanagari-Regular.ttf");
  const FontPlan plan = plan_fonts(root.string());
  const std::vector<std::string> all = {"ui", "cjk-sc", "cjk-jp", "cjk-kr", "hi"};
  EXPECT_EQ(names(plan.proportional), all);
  EXPECT_EQ(names(plan.sb), all);
  EXPECT_EQ(plan.proportional[1].face, 2);
  EXPECT_EQ(plan.proportional[2].face, 0);
  EXPECT_EQ(plan.proportional[3].face, 1);
  EXPECT_EQ(plan.proportional[1].bytes, plan.proportional[3].bytes);  // read once
}

// With NotoSans-Bold present, ui-sb leads the semibold list and ui follows it.
TEST_F(FontFolder, WithTheBoldFaceItLeadsTheSemiboldFamily) {
  put("truetype/noto/NotoSans-Regular.ttf");
  put("truetype/noto/NotoSans-Bold.ttf");
  const FontPlan plan = plan_fonts(root.string());
  EXPECT_EQ(names(plan.proportional), std::vector<std::string>{"ui"});
  EXPECT_EQ(names(plan.sb), (std::vector<std::string>{"ui-sb", "ui"}));
}

// An empty tree gives empty plans, and install_fonts then builds an atlas whose single default
// font serves both families.
TEST_F(FontFolder, NoReadableFontGivesTheBuiltInFont) {
  const FontPlan plan = plan_fonts(root.string());
  EXPECT_TRUE(plan.proportional.empty());
  EXPECT_TRUE(plan.sb.empty());
  ImFontAtlas atlas;
  std::vector<ImWchar> ranges;
  const Fonts fonts = install_fonts(atlas, plan, "Connecting\u2026", ranges);
  ASSERT_EQ(atlas.Fonts.Size, 1);
  EXPECT_EQ(fonts.ui, atlas.Fonts[0]);
  EXPECT_EQ(fonts.sb, fonts.ui);
  EXPECT_TRUE(atlas.IsBuilt());
}

// Uses the real system font folder: two fonts result, regular and semibold, each with glyphs for
// the ellipsis and the sample CJK, Hangul and Devanagari characters of the given text.
TEST(ViewerFonts, TheSystemFontsMergeIntoOneFontPerFamily) {
  const FontPlan plan = plan_fonts("/usr/share/fonts");
  ASSERT_FALSE(plan.proportional.empty()) << "the Noto fonts of install-deps";
  ImFontAtlas atlas;
  std::vector<ImWchar> ranges;
  const Fonts fonts = install_fonts(atlas, plan, "Conectando\u2026 共享 共有 공유 साझा", ranges);
  EXPECT_EQ(atlas.Fonts.Size, 2);
  EXPECT_NE(fonts.ui, fonts.sb);
  for (ImWchar c : {ImWchar(0x2026), ImWchar(0x5171), ImWchar(0xacf5), ImWchar(0x0938)}) {
    EXPECT_NE(fonts.ui->FindGlyphNoFallback(c), nullptr) << c;
  }
  EXPECT_EQ(fonts.ui->FindGlyphNoFallback(0x4e00), nullptr);  // only the texts in use are baked
}

// The p95 index is n*95/100 rounded down: 20 gives 19, 21 gives 19, 60 gives 57; the median index
// n/2 is the upper middle for even n.
TEST(ViewerLatency, Indices) {
  const std::pair<std::size_t, std::size_t> cases[] = {{1, 0},   {2, 1},   {20, 19},
                                                       {21, 19}, {30, 28}, {60, 57}};
  for (auto [n, want] : cases) EXPECT_EQ(p95_index(n), want) << n;
  EXPECT_EQ(median_index(1), 0u);
  EXPECT_EQ(median_index(2), 1u);
  EXPECT_EQ(median_index(3), 1u);
}

// Input is unsorted. {30,10,20} sorts to 10,20,30, so index 1 gives 20 and index 2 gives 30. For
// two samples both indices are 1. For none both are null.
TEST(ViewerLatency, ReportsMedianAndP95OfTheSortedSamples) {
  struct Case {
    std::vector<double> samples;
    const char* want;
  };
  for (const Case& c : {Case{{30, 10, 20}, R"("lat_ms":20.0,"lat_p95":30.0)"},
                        Case{{10, 20}, R"("lat_ms":20.0,"lat_p95":20.0)"},
                        Case{{-5, -9}, R"("lat_ms":-5.0,"lat_p95":-5.0)"},
                        Case{{}, R"("lat_ms":null,"lat_p95":null)"}}) {
    App a;
    a.app.latency_samples = c.samples;
    // 999 ms is still under a second; the extra 1 ms reaches it exactly.
    a.now += 999ms;
    report_tick(a.app);
    EXPECT_TRUE(a.lines().empty());  // never within a second of the last
    a.now += 1ms;
    report_tick(a.app);
    ASSERT_EQ(a.lines().size(), 1u);
    EXPECT_NE(a.lines()[0].find(c.want), std::string::npos) << a.lines()[0];
    EXPECT_TRUE(a.app.latency_samples.empty());
  }
}

// The -100 ms offset with capture at about now gives a sample just above -100 ms and below 0.
TEST(ViewerLatency, TrackFrameCountsEachNewFrameOnceAndSamplesOnlyWithAClock) {
  App a;
  a.app.shared->queue = 3;
  track_frame(a.app);  // nothing decoded yet: counts nothing, but shown
  EXPECT_EQ(a.app.frames_shown, 0u);
  const std::uint64_t now = helper_pipe::now_us();
  a.app.shared->set_last_frame({.seq = 9, .capture_us = now});
  track_frame(a.app);
  track_frame(a.app);  // the same frame again
  EXPECT_EQ(a.app.frames_shown, 1u);
  EXPECT_TRUE(a.app.latency_samples.empty());
  a.app.clock_offset_us = -100'000;  // the sharer's clock is 100 ms behind
  a.app.shared->set_last_frame({.seq = 10, .capture_us = now});
  track_frame(a.app);
  ASSERT_EQ(a.app.latency_samples.size(), 1u);
  EXPECT_LT(a.app.latency_samples[0], 0);  // reported as it is
  EXPECT_GT(a.app.latency_samples[0], -100);
  // Frames 9 and 10 were counted, so two frames over two seconds give fps 1.0.
  a.now += 2s;
  report_tick(a.app);
  const auto lines = a.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"ev":"shown"})");
  EXPECT_TRUE(lines[1].starts_with(R"({"ev":"report","fps":1.0,"lat_ms":-)")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(R"(,"queue":3,"seq":10})")) << lines[1];
  ASSERT_TRUE(a.app.last_latency_ms);
  a.now += 1s;
  report_tick(a.app);  // no samples: the readout keeps the last median
  // No frames and no samples: fps is 0.0 and both latencies are null.
  EXPECT_EQ(a.lines()[2], R"({"ev":"report","fps":0.0,"lat_ms":null,"lat_p95":null,"queue":3,"seq":10})");
  EXPECT_TRUE(a.app.last_latency_ms);
}

// 1920x1200 into 1280x720 scales by 0.6 to 1152 wide, leaving 64 on each side; 960x720 into
// 1344x756 scales by 1.05 to 1008 wide, starting at x 168.
TEST(VideoPlacement, LetterboxesCentredWithoutRounding) {
  EXPECT_EQ(video::placement({0, 0, 1280, 720}, 1920, 1200), (video::Rect{64, 0, 1216, 720}));
  EXPECT_EQ(video::placement({0, 0, 1280, 720}, 640, 360), (video::Rect{0, 0, 1280, 720}));
  const video::Rect r = video::placement({0, 0, 1344, 756}, 960, 720);
  EXPECT_NEAR(r.x0, 168, 1e-3);
  EXPECT_NEAR(r.y0, 0, 1e-3);
  EXPECT_NEAR(r.x1, 1176, 1e-3);
  EXPECT_NEAR(r.y1, 756, 1e-3);
}

}  // namespace
}  // namespace viewer
