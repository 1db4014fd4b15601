/*
 * Tests the pure helpers behind source ids and the `list` document: reading monitor indices and
 * signed decimals, choosing a monitor by index or by a window's centre, building a monitor entry,
 * cutting a window out of a monitor picture, and filtering client windows. Most checks are
 * parameterized tables, one row per input with its expected value or error text. The window-filter
 * rows each start from one shown client and change a single property, so every row tests one rule.
 */
#include "screen-helper/capture/windows.h"

#include <gtest/gtest.h>

#include <string>

#include "screen-helper/capture/clients.h"

namespace capture::windows {
namespace {

using x11::MonitorInfo;

// One row: the text after "monitor:" and the index expected; unreadable text expects 0, the same
// as a real "0".
struct IndexCase {
  const char* text;
  std::uint64_t want;
};
class MonitorIndexTest : public ::testing::TestWithParam<IndexCase> {};
TEST_P(MonitorIndexTest, ReadsOrFallsBackToZero) {
  EXPECT_EQ(monitor_index(GetParam().text), GetParam().want);
}
// "-1" falls back because only "+" is accepted, "1 " because a trailing space is another
// character, and 2^64 because it overflows, while 2^64 − 1 still reads.
INSTANTIATE_TEST_SUITE_P(Table, MonitorIndexTest,
                         ::testing::Values(IndexCase{"", 0}, IndexCase{"x", 0}, IndexCase{"-1", 0},
                                           IndexCase{"+0", 0}, IndexCase{"+", 0},
                                           IndexCase{"1", 1}, IndexCase{"+12", 12},
                                           IndexCase{"1 ", 0},
                                           IndexCase{"18446744073709551615", 18446744073709551615u},
                                           IndexCase{"18446744073709551616", 0}));

// Two monitors side by side, as x, y, w, h: A at the origin (1920 × 1080) and B to its right from
// x = 1920 (1280 × 1024).
const std::vector<MonitorInfo> kTwo = {{"A", {0, 0, 1920, 1080}}, {"B", {1920, 0, 1280, 1024}}};

TEST(MonitorChoiceTest, ByIndexAndByCentre) {
  EXPECT_EQ(monitor_at(kTwo, 1)->device_name, "B");
  // Index 5 is past the end, so the first monitor is taken.
  EXPECT_EQ(monitor_at(kTwo, 5)->device_name, "A");
  EXPECT_EQ(monitor_at({}, 0).error().display(), "sin pantallas");

  // The centre (2300, 300) lies in B's columns 1920 to 3199.
  EXPECT_EQ(pick_monitor(kTwo, {2000, 100, 2600, 500})->device_name, "B");
  // Straddling: the centre (1950, 300) is on B.
  EXPECT_EQ(pick_monitor(kTwo, {1500, 100, 2400, 500})->device_name, "B");
  EXPECT_EQ(pick_monitor(kTwo, {1000, 100, 2000, 500})->device_name, "A");  // centre 1500
  // The centre (−500, −400) is on no monitor, so the first is the fallback.
  EXPECT_EQ(pick_monitor(kTwo, {-900, -700, -100, -100})->device_name, "A");
  EXPECT_EQ(pick_monitor(kTwo, {3300, 0, 3500, 100})->device_name, "A");  // off every monitor
  // Truncation toward zero: (−3 + 0) / 2 = −1, on L; rounding down would give −2, on none.
  const std::vector<MonitorInfo> left = {{"R", {0, 0, 10, 10}}, {"L", {-1, 0, 1, 10}}};
  EXPECT_EQ(pick_monitor(left, {-3, 0, 0, 4})->device_name, "L");
  EXPECT_EQ(pick_monitor({}, {0, 0, 1, 1}).error().display(), "sin pantallas");
}

// Keys come out in sorted order; the loop shows that a zero x or a zero y alone is not enough for
// "primary".
TEST(MonitorEntryTest, PrimaryOnlyAtTheOrigin) {
  EXPECT_EQ(monitor_entry({"DP-1", {0, 0, 1920, 1080}}, 0, "QQ==").to_string(),
            R"({"h":1080,"id":"monitor:0","name":"DP-1","primary":true,"thumb":"QQ==","w":1920,"x":0,"y":0})");
  EXPECT_EQ(monitor_entry({"HDMI-1", {-1920, 0, 1920, 1080}}, 1, "").to_string(),
            R"({"h":1080,"id":"monitor:1","name":"HDMI-1","primary":false,"thumb":"","w":1920,"x":-1920,"y":0})");
  for (const ScreenRect r : {ScreenRect{0, 100, 10, 10}, ScreenRect{100, 0, 10, 10}}) {
    EXPECT_FALSE(monitor_entry({"M", r}, 0, "").find("primary")->as_bool());
  }
}

struct ReadCase {
  const char* text;
  std::int64_t want;
  // An empty error text means the row must read; the test checks its first character.
  const char* error;  // "" when it reads
};
class ReadI64Test : public ::testing::TestWithParam<ReadCase> {};
TEST_P(ReadI64Test, ValueOrTheReadersText) {
  auto r = read_i64(GetParam().text);
  if (*GetParam().error) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), GetParam().error);
  } else {
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, GetParam().want);
  }
}
// A lone "-" counts as empty rather than as a bad digit, and INT64_MIN reads even though its
// magnitude is one past INT64_MAX.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadI64Test,
    ::testing::Values(ReadCase{"", 0, "número vacío"}, ReadCase{"-", 0, "número vacío"},
                      ReadCase{"abc", 0, "dígito no válido"}, ReadCase{"12x", 0, "dígito no válido"},
                      ReadCase{"4194305", 4194305, ""}, ReadCase{"+7", 7, ""},
                      ReadCase{"-9223372036854775808", INT64_MIN, ""},
                      ReadCase{"9223372036854775807", INT64_MAX, ""},
                      ReadCase{"9223372036854775808", 0, "número demasiado grande"},
                      ReadCase{"-9223372036854775809", 0, "número demasiado pequeño"}));

struct CropCase {
  WindowRect rect;
  std::optional<ScreenRect> want;
};
class WindowCropTest : public ::testing::TestWithParam<CropCase> {};
TEST_P(WindowCropTest, ClampedToTheMonitorAndMadeEven) {
  // The picture has the monitor's own size, so picture coordinates are desktop coordinates minus
  // (1920, 0).
  const ScreenRect area{1920, 0, 1280, 1024};
  EXPECT_EQ(window_crop(GetParam().rect, area, 1280, 1024), GetParam().want);
}
// First row: columns 2020..3021 become 100..1101, 1001 wide, cut to an even 1000; 701 rows become
// 700. Third: 3000..3400 becomes 1080..1480, clamped to 1280, leaving 200; the bottom is clamped
// to 1024, leaving 124. Last: from row 1015 only 9 rows remain, fewer than 16.
INSTANTIATE_TEST_SUITE_P(
    Table, WindowCropTest,
    ::testing::Values(
        CropCase{{2020, 100, 3021, 801}, ScreenRect{100, 100, 1000, 700}},  // 1001 × 701
        CropCase{{1500, 10, 2100, 210}, ScreenRect{0, 10, 180, 200}},       // cut at the left
        CropCase{{3000, 900, 3400, 1200}, ScreenRect{1080, 900, 200, 124}}, // right and bottom
        CropCase{{3190, 10, 3400, 210}, std::nullopt},                      // 10 px left
        CropCase{{100, 10, 500, 210}, std::nullopt},                        // right < 0
        CropCase{{2000, 1015, 2400, 1300}, std::nullopt}));

// A mapped client with WM_STATE 1, on the current desktop 0, titled through _NET_WM_NAME; its id
// appears as "window:4194305".
ClientProps shown(std::string title) {
  return ClientProps{.id = 4194305, .mapped = true, .wm_state = 1, .current_desktop = 0,
                     .net_wm_name = std::move(title)};
}

struct FilterCase {
  const char* what;
  ClientProps props;
  std::optional<WindowEntry> want;
};
class WindowFilterTest : public ::testing::TestWithParam<FilterCase> {};
TEST_P(WindowFilterTest, ListsOnlyWindowsAUserWouldShare) {
  EXPECT_EQ(enum_windows_proc(GetParam().props), GetParam().want) << GetParam().what;
}

// `what` names the row in the failure message.
FilterCase with(const char* what, ClientProps p, std::optional<WindowEntry> want) {
  return FilterCase{what, std::move(p), std::move(want)};
}
// Applies one edit to the shown "Editor" client, so each row differs from the normal case by just
// that edit.
template <class F>
ClientProps changed(F f) {
  ClientProps p = shown("Editor");
  f(p);
  return p;
}
// The second field is false for a visible window and true in the iconic and hidden rows.
const WindowEntry kEditor{"window:4194305", false, "Editor"};

// An unmapped client is still listed when WM_STATE is 3; a desktop of 0xFFFFFFFF, or an unreadable
// current desktop, keeps it. A Latin-1 WM_NAME is turned into UTF-8, a bad byte becomes U+FFFD,
// and titles are cut to 255 characters.
INSTANTIATE_TEST_SUITE_P(
    Table, WindowFilterTest,
    ::testing::Values(
        with("normal", shown("Editor"), kEditor),
        with("unmapped", changed([](ClientProps& p) { p.mapped = false; p.wm_state = 0; }), std::nullopt),
        with("iconic", changed([](ClientProps& p) { p.mapped = false; p.wm_state = 3; }),
             WindowEntry{"window:4194305", true, "Editor"}),
        with("hidden", changed([](ClientProps& p) { p.states = {"_NET_WM_STATE_HIDDEN"}; }),
             WindowEntry{"window:4194305", true, "Editor"}),
        with("owned", changed([](ClientProps& p) { p.transient_for = true; }), std::nullopt),
        with("utility", changed([](ClientProps& p) { p.types = {"_NET_WM_WINDOW_TYPE_UTILITY"}; }),
             std::nullopt),
        with("unknown type", changed([](ClientProps& p) { p.types = {"?"}; }), std::nullopt),
        with("dialog", changed([](ClientProps& p) { p.types = {"_NET_WM_WINDOW_TYPE_DIALOG"}; }),
             kEditor),
        with("skip taskbar",
             changed([](ClientProps& p) { p.states = {"_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_SKIP_TASKBAR"}; }),
             std::nullopt),
        with("other desktop", changed([](ClientProps& p) { p.desktop = 2; }), std::nullopt),
        with("all desktops", changed([](ClientProps& p) { p.desktop = 0xFFFFFFFF; }), kEditor),
        with("current desktop unreadable",
             changed([](ClientProps& p) { p.desktop = 2; p.current_desktop.reset(); }), kEditor),
        with("untitled", changed([](ClientProps& p) { p.net_wm_name.reset(); }), std::nullopt),
        with("empty title", shown(""), std::nullopt),
        with("desktop", shown("Program Manager"), std::nullopt),
        with("Latin-1 WM_NAME",
             changed([](ClientProps& p) { p.net_wm_name.reset(); p.wm_name = "\xE9t\xE9"; }),
             WindowEntry{"window:4194305", false, "\u00e9t\u00e9"}),
        with("bad UTF-8", shown("a\xFF" "b"), WindowEntry{"window:4194305", false, "a\uFFFDb"}),
        with("long title", shown(std::string(300, 'x')),
             WindowEntry{"window:4194305", false, std::string(255, 'x')}),
        with("long title of two-byte characters", shown([] {
               std::string s;
               for (int i = 0; i < 300; ++i) s += "\u00e9";
               return s;
             }()),
             WindowEntry{"window:4194305", false, [] {
               // 255 two-byte characters, 510 bytes: the cut counts characters and never splits
               // one.
               std::string s;
               for (int i = 0; i < 255; ++i) s += "\u00e9";
               return s;
             }()})));

}  // namespace
}  // namespace capture::windows
