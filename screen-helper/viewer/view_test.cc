// vokra-screen view on a private X server: fed by a real `share` of the synthetic source (its
// records relayed by the test, which adds its own), checked by its lines and by the pixels of the
// root window.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <array>
#include <atomic>
#include <mutex>
#include <thread>

#include "base/json/value.h"
#include "screen-helper/testing/helper_process.h"
#include "screen-helper/testing/x_display.h"
#include "screen-helper/viewer/run.h"
#include "screen-helper/viewer/window.h"

#include <sys/mman.h>
#include <unistd.h>

namespace viewer {
namespace {

using namespace std::chrono_literals;
using helper_testing::HelperProcess;
using helper_testing::WindowGeometry;
using helper_testing::XDisplay;
using Clock = std::chrono::steady_clock;
using Rgb = std::array<int, 3>;

// The lines of a viewer's output but its once-a-second reports: a slow start can let one out
// before the window closes, and a report is not an answer to anything.
std::string without_reports(const std::string& out) {
  // Walks the output line by line, keeping each newline with its line and keeping a last line that
  // has none. Output made only of reports therefore comes back empty.
  std::string kept;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t end = out.find('\n', at);
    end = end == std::string::npos ? out.size() : end + 1;
    const std::string_view line(out.data() + at, end - at);
    if (!line.starts_with(R"({"ev":"report")")) kept += line;
    at = end;
  }
  return kept;
}

// Given to every child this file starts; it turns off leak detection in sanitized builds.
const HelperProcess::Env kEnv = {{"ASAN_OPTIONS", "detect_leaks=0"}};

// Each of the three channels may differ by at most tolerance, e.g. 24,28,30 is near 26,26,30 at 4.
bool near_rgb(const Rgb& got, const Rgb& want, int tolerance) {
  for (int c = 0; c < 3; ++c) {
    if (std::abs(got[c] - want[c]) > tolerance) return false;
  }
  return true;
}
// Formats a colour as r,g,b for failure messages.
std::string show(const Rgb& c) {
  return std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]);
}

// Payload of a command record: the text's bytes, with no terminator.
std::vector<std::uint8_t> text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The viewer child, optionally fed by a share child through a relay thread.
class Viewer {
 public:
  // The view child always starts. With feed, a share child of a 960x720 synthetic source starts
  // too, and a thread copies its records into the viewer's input.
  explicit Viewer(std::vector<std::string> args, bool feed = false) {
    args.insert(args.begin(), "view");
    view_ = std::make_unique<HelperProcess>(args, kEnv);
    if (!feed) return;
    share_ = std::make_unique<HelperProcess>(
        std::vector<std::string>{"share", "--source", "fake:960x720"}, kEnv);
    // Reads in 100 ms steps so that stop_ is seen within about that long. A timeout retries, and
    // any other failed read, such as the share ending, ends the thread.
    relay_ = std::thread([this] {
      while (!stop_) {
        auto r = share_->read_record(100ms);
        if (!r) {
          if (share_->timed_out()) continue;
          return;
        }
        // The lock keeps relayed records and test commands from mixing within one write. The
        // second check drops a record read while stopping.
        std::lock_guard lock(mu_);
        if (!stop_) view_->write_record(r->kind, r->payload);
      }
    });
  }
  // Stops the relay first, so the thread never uses share_ or view_ while the members are
  // destroyed.
  ~Viewer() { stop_relay(); }

  // Setting the flag lets the thread end within one read step; the join waits for that before the
  // share child is ended. A second call only resets an empty pointer.
  void stop_relay() {
    stop_ = true;
    if (relay_.joinable()) relay_.join();
    share_.reset();
  }
  void command(std::string_view json) {
    std::lock_guard lock(mu_);
    // Record kind 2 carries a JSON command to the viewer.
    view_->write_record(2, text_bytes(json));
  }
  // The next line with this "ev", skipping others, within `limit`.
  std::optional<json::Value> wait_event(std::string_view ev, std::chrono::milliseconds limit) {
    // Each read gets the time still left, but at least 1 ms, e.g. 100 ms when 2.9 s of a 3 s limit
    // are gone.
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      auto line = view_->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
          std::max(until - Clock::now(), Clock::duration(1ms))));
      // A failed or timed-out read ends the wait without an event.
      if (!line) return std::nullopt;
      // Every line read is kept, whether or not it matches or parses.
      lines.push_back(*line);
      auto v = json::Value::from_str(*line);
      if (!v) continue;
      const json::Value* e = v->find("ev");
      if (e && e->is_string() && e->as_string() == ev) return std::optional(std::move(*v));
    }
    return std::nullopt;
  }
  HelperProcess& process() { return *view_; }

  // Every line wait_event has read, in order, across calls.
  std::vector<std::string> lines;

 private:
  std::unique_ptr<HelperProcess> view_;
  std::unique_ptr<HelperProcess> share_;
  std::thread relay_;
  std::mutex mu_;
  std::atomic<bool> stop_{false};
};

class ViewTest : public ::testing::Test {
 protected:
  // One X server with a window manager serves the whole suite. Setting DISPLAY here makes each
  // child inherit it, and XAUTHORITY is removed for them.
  static void SetUpTestSuite() {
    display_ = new XDisplay(XDisplay::Options{.window_manager = true});
    setenv("DISPLAY", display_->name().c_str(), 1);
    unsetenv("XAUTHORITY");
  }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }
  static XDisplay& x() { return *display_; }

  // The viewer's window and its inside, once it has the size wanted.
  static std::optional<WindowGeometry> window(std::uint32_t w = 1344, std::uint32_t h = 756,
                                              const char* title = "T \u00b7 Vokra") {
    // Polls the geometry for up to 3 s. If the size never matches, the last geometry seen is still
    // returned, so callers check the size themselves.
    auto win = x().find_window(title, 3s);
    if (!win) return std::nullopt;
    std::optional<WindowGeometry> g;
    for (const auto until = Clock::now() + 3s; Clock::now() < until;) {
      g = x().geometry(*win);
      if (g && g->width == w && g->height == h) return g;
      std::this_thread::sleep_for(50ms);
    }
    return g;
  }
  static Rgb at(const WindowGeometry& g, int px, int py) {
    // Reads the root window, so the check is of what is on screen at that point inside the window.
    const auto c = x().root_pixel(g.x + px, g.y + py);
    return {c[0], c[1], c[2]};
  }
  // Waits until the pixel is within `tolerance` of `want`.
  static bool becomes(const WindowGeometry& g, int px, int py, const Rgb& want, int tolerance,
                      std::chrono::milliseconds limit) {
    // The pixel is checked before the deadline, so one that is already right passes even with a
    // zero limit.
    for (const auto until = Clock::now() + limit;;) {
      if (near_rgb(at(g, px, py), want, tolerance)) return true;
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(30ms);
    }
  }
  // True only when every channel reaches floor.
  static bool bright(const Rgb& c, int floor) { return c[0] >= floor && c[1] >= floor && c[2] >= floor; }

  static XDisplay* display_;
};
XDisplay* ViewTest::display_ = nullptr;

TEST_F(ViewTest, ShowsTheSharedPictureLetterboxedAndReports) {
  Viewer v({"--title", "T"}, true);
  ASSERT_TRUE(v.wait_event("shown", 3s)) << v.process().stderr_text();
  const auto g = window();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->width, 1344u);
  EXPECT_EQ(g->height, 756u);
  // Gives the relayed pictures time to be drawn.
  std::this_thread::sleep_for(1s);
  // 960×720 drawn at 1008×756: the backdrop in the bars.
  for (int col : {0, 80, 167, 1176, 1260, 1343}) {
    for (int row : {100, 400, 700}) {
      EXPECT_TRUE(near_rgb(at(*g, col, row), {26, 26, 30}, 4)) << col << "," << row << " "
                                                           << show(at(*g, col, row));
    }
  }
  bool square = false;
  // Scans the top of the picture in 5-pixel steps for the source's red square, stopping at the
  // first hit.
  for (int row = 63; row <= 188 && !square; row += 5) {
    for (int col = 168; col < 1176 && !square; col += 5) {
      square = near_rgb(at(*g, col, row), {220, 40, 40}, 12);
    }
  }
  EXPECT_TRUE(square) << "the synthetic square in rows 63-188";

  // Reports: about one a second, no latency without a clock.
  std::vector<json::Value> reports;
  // Two reports in a row, each within 2 s.
  for (int i = 0; i < 2; ++i) {
    auto r = v.wait_event("report", 2s);
    ASSERT_TRUE(r);
    reports.push_back(*r);
  }
  for (const auto& r : reports) {
    // Without a clock command no latency can be measured, so both fields are null.
    EXPECT_TRUE(r.find("lat_ms")->is_null()) << r.to_string();
    EXPECT_TRUE(r.find("lat_p95")->is_null());
    // Pictures are being shown; how many a second is the benchmark's to judge (a sanitized
    // viewer on the software renderer beside other tests shows fewer than the share sends).
    EXPECT_GT(r.find("fps")->as_number().as_double(), 0) << r.to_string();
    EXPECT_TRUE(r.find("queue")->is_number());
  }
  // seq rises from one report to the next.
  EXPECT_GT(reports[1].find("seq")->as_number().as_double(),
            reports[0].find("seq")->as_number().as_double());

  // An offset of zero relates the two children's times, since both run on this machine.
  v.command(R"({"ev":"clock","offset_us":0})");
  v.wait_event("report", 2s);  // may still cover frames before the clock
  auto r = v.wait_event("report", 2s);
  ASSERT_TRUE(r);
  const double lat = r->find("lat_ms")->as_number().as_double();
  EXPECT_GE(lat, 0) << r->to_string();
  EXPECT_LE(lat, 200) << r->to_string();
  // The p95 value is expected to be at least the reported latency.
  EXPECT_GE(r->find("lat_p95")->as_number().as_double(), lat);
}

TEST_F(ViewTest, TheFirstReportsComeAboutOnceASecond) {
  Viewer v({"--title", "T"}, true);
  // Over 3.5 s, a report about once a second gives 2 to 4. Each wait gets what is left of the
  // span, and a timeout ends the count.
  const auto start = Clock::now();
  int reports = 0;
  while (Clock::now() - start < 3500ms) {
    auto r = v.wait_event("report", std::chrono::duration_cast<std::chrono::milliseconds>(
                                        3500ms - (Clock::now() - start)));
    if (!r) break;
    ++reports;
  }
  EXPECT_GE(reports, 2);
  EXPECT_LE(reports, 4);
}

TEST_F(ViewTest, PausedDimsTheVideoUnderACardAndEndedOffersClose) {
  Viewer v({"--title", "T"}, true);
  ASSERT_TRUE(v.wait_event("shown", 3s));
  const auto g = window();
  ASSERT_TRUE(g);
  std::this_thread::sleep_for(500ms);
  // Centre of the 1344x756 window.
  const int cx = 672, cy = 378;
  v.command(R"({"ev":"paused","on":true})");
  std::this_thread::sleep_for(500ms);
  // The card at the centre is light.
  EXPECT_TRUE(bright(at(*g, cx, cy), 236)) << show(at(*g, cx, cy));
  int brightest = 0;
  // Samples below the card in a 7-pixel grid: the dimmed video has no channel above 160.
  for (int row = 420; row < 740; row += 7) {
    for (int col = 180; col < 1170; col += 7) {
      for (int c : at(*g, col, row)) brightest = std::max(brightest, c);
    }
  }
  EXPECT_LE(brightest, 160);

  // live removes the dim layer. Row 600 is polled for up to 5 s for any sample brighter than 200.
  v.command(R"({"ev":"live"})");
  bool bright_video = false;
  for (const auto until = Clock::now() + 5s; Clock::now() < until && !bright_video;) {
    for (int col = 180; col < 1170 && !bright_video; col += 7) {
      for (int c : at(*g, col, 600)) bright_video = bright_video || c > 200;
    }
  }
  EXPECT_TRUE(bright_video) << "the dim layer is gone";

  // The accent colour is searched down the centre column, from 40 rows above the centre to 59
  // below it.
  v.command(R"({"ev":"ended"})");
  // The Close button sits under the text, at the card's centre line.
  std::optional<int> button_row;
  for (const auto until = Clock::now() + 5s; Clock::now() < until && !button_row;) {
    for (int row = cy - 40; row < cy + 60 && !button_row; ++row) {
      if (near_rgb(at(*g, cx, row), {0, 120, 212}, 4)) button_row = row;
    }
  }
  ASSERT_TRUE(button_row) << "the accent button";
  // No more records reach the viewer while its button is clicked.
  v.stop_relay();
  // XTEST presses and releases at once; on a loaded machine the window may take both in one
  // pass before it has seen the pointer over the button, so an unanswered click is repeated.
  bool closed = false;
  for (int attempt = 0; attempt < 3 && !closed; ++attempt) {
    // 8 rows below the first accent row, inside the button.
    x().click(g->x + cx, g->y + *button_row + 8);
    closed = v.wait_event("closed", 2s).has_value();
  }
  ASSERT_TRUE(closed);
  // Exits by itself with code 0 and no signal.
  EXPECT_EQ(v.process().wait_exit(3s), (helper_testing::ExitStatus{0, 0}));
}

TEST_F(ViewTest, EndsQuietlyOnCloseAndOnTheEndOfInputButReportsAClosedWindow) {
  {
    // Three endings without a feed: a close command, the end of input, and the window closed
    // through the X server. Only the last one writes a closed event.
    Viewer v({"--title", "T"});
    ASSERT_TRUE(window());
    v.command(R"({"ev":"close"})");
    EXPECT_EQ(v.process().wait_exit(3s), (helper_testing::ExitStatus{0, 0}));
    EXPECT_EQ(without_reports(v.process().read_all_stdout(1s)), "");
  }
  {
    Viewer v({"--title", "T"});
    ASSERT_TRUE(window());
    v.process().close_stdin();
    EXPECT_EQ(v.process().wait_exit(3s), (helper_testing::ExitStatus{0, 0}));
    EXPECT_EQ(without_reports(v.process().read_all_stdout(1s)), "");
  }
  {
    Viewer v({"--title", "T"});
    ASSERT_TRUE(window());
    x().close_window(*x().find_window("T \u00b7 Vokra", 1s));
    ASSERT_TRUE(v.wait_event("closed", 3s));
    EXPECT_EQ(v.process().wait_exit(3s), (helper_testing::ExitStatus{0, 0}));
  }
}

// Destroying the window from outside (as `xdotool windowclose` does) fails the X requests of the
// event loop and of the threads that wake it at about the same moment: the process ends once,
// without running its exit handlers twice.
TEST_F(ViewTest, AWindowDestroyedFromOutsideEndsTheProcessOnce) {
  // Three rounds, because threads meeting the error together may not happen every time.
  for (int round = 0; round < 3; ++round) {
    Viewer v({"--title", "T"}, true);
    ASSERT_TRUE(window());
    ASSERT_TRUE(v.wait_event("report", 5s));  // pictures arrive, and wake the event loop
    const auto win = x().find_window("T \u00b7 Vokra", 1s);
    ASSERT_TRUE(win);
    // Destroyed through the test's own connection rather than closed through the window manager.
    xcb_destroy_window(x().connection(), *win);
    xcb_flush(x().connection());
    const auto status = v.process().wait_exit(5s);
    ASSERT_TRUE(status);
    // No signal and no sanitizer report, but code 1, with the request error text that on_x_error
    // logs.
    EXPECT_EQ(status->signal, 0);
    const std::string err = v.process().stderr_text();
    EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
    EXPECT_EQ(status->code, 1) << err;
    EXPECT_NE(err.find("X: error de la petición"), std::string::npos) << err;
  }
}

TEST_F(ViewTest, ConnectingDimsTheBackdropUnderAMeasuredCard) {
  // The viewer's extra arguments, and the dimmed backdrop expected at 100,600.
  struct Case {
    std::vector<std::string> args;
    Rgb dimmed;
  };
  // Grows both ways from the centre along row 378 while all channels reach 200, which measures the
  // light card.
  auto card_width = [&](const WindowGeometry& g) {
    int left = 672, right = 672;
    while (left > 0 && bright(at(g, left - 1, 378), 200)) --left;
    while (right < 1343 && bright(at(g, right + 1, 378), 200)) ++right;
    return right - left;
  };
  std::vector<int> widths;
  for (const Case& c : {Case{{}, {15, 15, 17}}, Case{{"--dark"}, {9, 9, 10}},
                        Case{{"--ui", R"({"connecting":"Conectando…"})"}, {15, 15, 17}},
                        Case{{"--ui", R"({"connecting":5})"}, {15, 15, 17}}}) {
    std::vector<std::string> args = {"--title", "T"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Viewer v(args);
    const auto g = window();
    ASSERT_TRUE(g);
    EXPECT_TRUE(becomes(*g, 100, 600, c.dimmed, 3, 2s)) << show(at(*g, 100, 600));
    // Widths are taken for every case but --dark, in the order default, Spanish text, number.
    if (c.args.empty() || c.args[0] == "--ui") {
      ASSERT_TRUE(becomes(*g, 672, 378, {242, 242, 242}, 8, 2s)) << show(at(*g, 672, 378));
      std::this_thread::sleep_for(300ms);
      widths.push_back(card_width(*g));
    }
  }
  ASSERT_EQ(widths.size(), 3u);
  EXPECT_NE(widths[1], widths[0]) << "the Spanish text is measured";
  // A connecting value that is not a string falls back to the default text, so the width is
  // unchanged.
  EXPECT_EQ(widths[2], widths[0]) << "a number keeps the English text";
}

TEST_F(ViewTest, TheToolbarShowsAtStartHidesAndComesBackNearTheTop) {
  Viewer v({"--title", "T"});
  v.command(R"({"ev":"live"})");
  const auto g = window();
  ASSERT_TRUE(g);
  // The pointer is put in the middle, away from the toolbar.
  x().move_pointer(g->x + 672, g->y + 378);
  // The panel at the top centre, over the backdrop.
  EXPECT_TRUE(becomes(*g, 672, 22, {242, 242, 242}, 12, 2s)) << show(at(*g, 672, 22));
  EXPECT_TRUE(bright(at(*g, 672, 22), 230));
  // With up to 2 s already spent, the toolbar must be gone between about 5.5 and 7.5 s after
  // start.
  std::this_thread::sleep_for(7500ms - 2s);
  EXPECT_TRUE(becomes(*g, 672, 22, {26, 26, 30}, 4, 2s)) << show(at(*g, 672, 22));
  // Bringing the pointer near the top shows the toolbar again.
  x().move_pointer(g->x + 300, g->y + 20);
  EXPECT_TRUE(becomes(*g, 672, 22, {242, 242, 242}, 12, 2s)) << show(at(*g, 672, 22));

  // A title with characters not baked yet: the toolbar grows to hold them.
  auto bar_width = [&] {
    int left = 672, right = 672;
    while (left > 0 && bright(at(*g, left - 1, 15), 230)) --left;
    while (right < 1343 && bright(at(*g, right + 1, 15), 230)) ++right;
    return right - left;
  };
  const int before = bar_width();
  v.command(R"({"ev":"title","title":"共有画面 · Ana"})");
  bool grew = false;
  // Polled for up to 3 s until the toolbar is more than 60 pixels wider.
  for (const auto until = Clock::now() + 3s; Clock::now() < until && !grew;) grew = bar_width() > before + 60;
  EXPECT_TRUE(grew) << bar_width() << " vs " << before;
  // The title command changes only the toolbar; the window keeps the title it started with.
  EXPECT_TRUE(x().find_window("T \u00b7 Vokra", 100ms)) << "the title bar keeps its title";
}

TEST_F(ViewTest, FullScreenByKeysAndDoubleClick) {
  Viewer v({"--title", "T"});
  v.command(R"({"ev":"live"})");
  auto win = x().find_window("T \u00b7 Vokra", 3s);
  ASSERT_TRUE(window());
  // Polls the window's size for up to 3 s.
  auto size_becomes = [&](std::uint32_t w, std::uint32_t h) {
    for (const auto until = Clock::now() + 3s; Clock::now() < until;) {
      auto g = x().geometry(*win);
      if (g && g->width == w && g->height == h) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  // F11 toggles full screen both ways. Escape leaves it only when in full screen, so the second
  // Escape changes nothing.
  x().tap_key(XK_F11);
  EXPECT_TRUE(size_becomes(1920, 1080));
  x().tap_key(XK_F11);
  EXPECT_TRUE(size_becomes(1344, 756));
  x().tap_key(XK_F11);
  ASSERT_TRUE(size_becomes(1920, 1080));
  x().tap_key(XK_Escape);
  EXPECT_TRUE(size_becomes(1344, 756));
  x().tap_key(XK_Escape);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(size_becomes(1344, 756));
  const auto g = x().geometry(*win);
  x().move_pointer(g->x + 600, g->y + 600);
  std::this_thread::sleep_for(200ms);
  // Two press-and-release pairs 200 ms apart over the video count as a double click.
  x().button(1, true);
  x().button(1, false);
  std::this_thread::sleep_for(200ms);
  x().button(1, true);
  x().button(1, false);
  EXPECT_TRUE(size_becomes(1920, 1080));
}

TEST_F(ViewTest, StartsInFullScreen) {
  Viewer v({"--title", "T", "--fullscreen"});
  EXPECT_TRUE(window(1920, 1080));
}

// In this process, through the seams: a GL context that cannot be made.
TEST_F(ViewTest, WhenNoContextCanBeMadeTheLastAttemptsTextIsTheOnlyLine) {
  // Output goes to a memfd so it can be read back from offset 0. The write end of the input pipe
  // stays open, so the input never ends.
  const int out_fd = memfd_create("view-out", 0);
  int in[2];
  ASSERT_EQ(pipe(in), 0);  // kept open: the input does not end
  helper_pipe::Output out(out_fd);
  int tries = 0;
  Seams seams;
  seams.input_fd = in[0];
  seams.out = &out;
  // Every attempt fails, with one text for the core profile and another for the rest. The expected
  // count of 2 holds when VOKRA_SCREEN_GL picks neither version.
  seams.create_context = [&](void*, const GlAttempt& a) -> base::Result<void*> {
    ++tries;
    return base::fail(base::Error(a.core ? "sin 3.3" : "sin 3.0"));
  };
  // run itself succeeds; the failure shows only as the error event with the last attempt's text.
  ASSERT_TRUE(run(entry::ViewOptions{.title = "Seam"}, seams));
  EXPECT_EQ(tries, 2);
  char buf[256] = {};
  const ssize_t n = pread(out_fd, buf, sizeof buf - 1, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? std::size_t(n) : 0), "{\"ev\":\"error\",\"msg\":\"sin 3.0\"}\n");
  close(in[1]);
  close(out_fd);
}

TEST(ViewStart, WithoutADisplayTheLoopCannotBeMade) {
  const char* display = std::getenv("DISPLAY");
  const std::string saved = display ? display : "";
  // The child inherits the environment as it starts, so DISPLAY can be restored right after.
  unsetenv("DISPLAY");
  HelperProcess v({"view"}, kEnv);
  if (display) setenv("DISPLAY", saved.c_str(), 1);
  const auto exit = v.wait_exit(5s);
  ASSERT_TRUE(exit);
  // Exits with code 1, an error on stderr and nothing on stdout.
  EXPECT_EQ(exit->code, 1);
  EXPECT_TRUE(v.stderr_text().starts_with("Error: ")) << v.stderr_text();
  EXPECT_EQ(v.read_all_stdout(1s), "");
}

}  // namespace
}  // namespace viewer
