// vokra-screen share of the X11 desktop: a private Xvfb whose root and windows the test draws,
// captured by the program and checked in its decoded frames.
#include <stdlib.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <thread>

#include "base/encoding.h"
#include "screen-helper/share/testing/share_process.h"
#include "screen-helper/testing/x_display.h"
#include "screen-helper/testing/x_windows_client.h"

namespace share_testing {
namespace {

using helper_testing::XDisplay;
using helper_testing::XWindows;
using Rgb = std::array<int, 3>;

// Returns the colour of pixel (x, y) in a packed rgb24 buffer `width` pixels wide, at byte (y *
// width + x) * 3; for example, (100, 100) in a 1920-wide frame starts at byte 576300. A buffer too
// short for that pixel, such as the empty one decoded_rgb returns on failure, gives {-1, -1, -1},
// which fails any want with a channel more than the tolerance away from -1.
Rgb pixel(const std::vector<std::uint8_t>& rgb, std::uint32_t width, std::uint32_t x,
          std::uint32_t y) {
  // The row is widened to size_t before multiplying, so large frames cannot overflow 32-bit
  // arithmetic.
  const std::size_t at = (std::size_t{y} * width + x) * 3;
  if (rgb.size() < at + 3) return {-1, -1, -1};
  return {rgb[at], rgb[at + 1], rgb[at + 2]};
}

// True only when each of the three channels is within `tolerance` of the wanted one; for example,
// {250, 3, 0} passes against {255, 0, 0} with tolerance 6.
bool near(const Rgb& got, const Rgb& want, int tolerance) {
  for (int c = 0; c < 3; ++c)
    if (std::abs(got[c] - want[c]) > tolerance) return false;
  return true;
}

// Reads until the share has sent `n` frames, for at most `limit`.
bool wait_frames(ShareProcess& s, std::size_t n, std::chrono::milliseconds limit) {
  // Reads in 20 ms slices, so the frame count is checked again soon after each record arrives.
  const auto until = Clock::now() + limit;
  while (s.frames.size() < n && Clock::now() < until) {
    // A false read_for means the output ended, so no more frames can come and waiting out the
    // limit would be pointless.
    if (!s.read_for(20ms)) break;
  }
  return s.frames.size() >= n;
}

// One Xvfb with a window manager serves the whole suite. Root colour, pointer and windows carry
// over between tests, so each test sets the root colour and the pointer itself.
class X11ShareTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    display_ = new XDisplay(XDisplay::Options{.window_manager = true});
    // HelperProcess copies DISPLAY and XAUTHORITY from this process's environment, so each child
    // started later talks to this display and, with XAUTHORITY unset, gets no authority file.
    setenv("DISPLAY", display_->name().c_str(), 1);
    unsetenv("XAUTHORITY");
  }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }
  static XDisplay& x() { return *display_; }
  static XDisplay* display_;
};
XDisplay* X11ShareTest::display_ = nullptr;

// `vokra-screen list`'s one line of output.
std::string list_line() {
  // share_env gives the child the same environment as the share tests, with no render node.
  helper_testing::HelperProcess p({"list"}, share_env());
  p.close_stdin();
  std::string out = p.read_all_stdout(20s);
  EXPECT_EQ(p.wait_exit(20s), (ExitStatus{0, 0})) << p.stderr_text();
  return out;
}

// Defined first: it needs a screen without windows of earlier tests.
TEST_F(X11ShareTest, ListGivesMonitorsWithThumbnailsAndShareableWindows) {
  // A solid red root, with the pointer in the far corner, away from the sampled thumbnail pixel.
  ASSERT_EQ(x().run_client({"xsetroot", "-solid", "#ff0000"}), 0);
  x().move_pointer(1900, 1060);
  const std::string line = list_line();
  const std::string head = R"({"monitors":[{"h":1080,"id":"monitor:0","name":"screen","primary":true,"thumb":")";
  const std::string tail = R"(","w":1920,"x":0,"y":0}],"portal":false,"windows":[]})" "\n";
  ASSERT_TRUE(line.starts_with(head)) << line.substr(0, 200);
  ASSERT_TRUE(line.ends_with(tail)) << line.substr(line.size() > 200 ? line.size() - 200 : 0);
  // The thumbnail is whatever lies between the fixed head and tail, so a change to any other field
  // fails the starts_with or ends_with check before this point.
  const std::string thumb = line.substr(head.size(), line.size() - head.size() - tail.size());
  auto jpeg = base::base64_decode(thumb, base::Base64::standard);
  ASSERT_TRUE(jpeg.has_value());
  ASSERT_GT(jpeg->size(), 10u);
  // Bytes 6 to 9 of a JFIF JPEG hold the "JFIF" identifier of its APP0 segment.
  EXPECT_EQ(std::string(jpeg->begin() + 6, jpeg->begin() + 10), "JFIF");
  const std::string path = codec_testing::temp_path("thumb.jpg");
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(jpeg->data()), static_cast<std::streamsize>(jpeg->size()));
  }
  // The 1920x1080 monitor's thumbnail is 320x180, one sixth on each side.
  EXPECT_EQ(codec_testing::command_output("ffprobe -v error -show_entries stream=width,height -of csv=p=0 " + path),
            "320,180\n");
  const std::string raw = codec_testing::command_output(
      "ffmpeg -v error -i " + path + " -frames:v 1 -f rawvideo -pix_fmt rgb24 - </dev/null");
  std::remove(path.c_str());
  const std::vector<std::uint8_t> rgb(raw.begin(), raw.end());
  // The tolerance of 8 allows for JPEG loss in a solid colour.
  EXPECT_TRUE(near(pixel(rgb, 320, 10, 10), {255, 0, 0}, 8));

  XWindows windows(x().name());
  // The expected listing below holds only Editor and Min, so the utility, transient, "Untitled"
  // and other-desktop windows must all be left out of it.
  const xcb_window_t editor = windows.make("Editor Editor 300 200");
  windows.make("Tools Tools 300 200 type=utility");
  windows.make("Child Child 300 200 transient=Editor");
  windows.make("Untitled - 300 200");
  windows.make("Away Away 300 200 desktop=2");
  const xcb_window_t min = windows.make("Min Min 300 200");
  // Min must be found on the display before it is asked to iconify.
  ASSERT_TRUE(x().find_window("Min", 10s).has_value());
  windows.send("iconify Min");
  ASSERT_EQ(windows.clicks("Min"), 0);
  // Window ids are built from the ids make returned, and Min must be listed as minimized.
  const std::string want = R"("windows":[{"id":"window:)" + std::to_string(editor) +
                           R"(","minimized":false,"title":"Editor"},{"id":"window:)" +
                           std::to_string(min) + R"(","minimized":true,"title":"Min"}]})" "\n";
  // The manager takes the windows and the iconify request in its own time.
  std::string listed;
  // Up to 50 tries, 100 ms apart after the first, so about 5 s for the manager to settle.
  for (int attempt = 0; attempt < 50 && !listed.ends_with(want); ++attempt) {
    if (attempt) std::this_thread::sleep_for(100ms);
    listed = list_line();
  }
  EXPECT_TRUE(listed.ends_with(want)) << listed.substr(listed.find("\"windows\""));
}

TEST_F(X11ShareTest, MonitorFramesFollowTheRootAndThePointer) {
  ASSERT_EQ(x().run_client({"xsetroot", "-solid", "#ff0000"}), 0);
  // The pointer at the centre stays away from the sampled pixel (100, 100).
  x().move_pointer(960, 540);
  ShareProcess s({"--source", "monitor:0"});
  ASSERT_TRUE(wait_frames(s, 1, 10s)) << s.process().stderr_text();
  ASSERT_FALSE(s.events.empty());
  EXPECT_EQ(s.events[0].text,
            R"({"area":{"h":1080,"w":1920,"x":0,"y":0},"border":false,"encoder":"mf-sw","ev":"ready",)"
            R"("h":1080,"hw":false,"source":"monitor","src_h":1080,"src_w":1920,"w":1920})");
  // The first frame must be a key frame, so decoded_rgb(0, 0) can decode it alone.
  EXPECT_TRUE(s.frames[0].header.key);
  const Rgb red = pixel(s.decoded_rgb(0, 0), 1920, 100, 100);
  EXPECT_TRUE(near(red, {255, 0, 0}, 6)) << red[0] << " " << red[1] << " " << red[2];

  // A still screen sends nothing.
  s.read_for(2s);
  // Two seconds of reading after the first frame must bring no second frame.
  EXPECT_EQ(s.frames.size(), 1u);

  // The time is taken before the move, so the 300 ms bound below covers the whole path from
  // pointer to frame.
  const auto moved = Clock::now();
  ASSERT_EQ(x().run_client({"xdotool", "mousemove", "400", "400"}), 0);
  ASSERT_TRUE(wait_frames(s, 2, 2s));
  // A pointer move alone, on an unchanged root, must bring a new frame within 300 ms.
  EXPECT_LT(s.frames[1].arrived - moved, 300ms);

  ASSERT_EQ(x().run_client({"xsetroot", "-solid", "#0000ff"}), 0);
  ASSERT_TRUE(wait_frames(s, 3, 2s));
  // Reads 300 ms more to collect any later frames; the false result of asking for 99 frames is
  // ignored.
  wait_frames(s, 99, 300ms);  // xsetroot may be seen in more than one grab
  const std::size_t blue = s.frames.size() - 1;
  // Decodes from the key frame 0 through the last frame, so the blue root must show in the newest
  // picture.
  EXPECT_TRUE(near(pixel(s.decoded_rgb(0, blue), 1920, 100, 100), {0, 0, 255}, 6));

  const std::size_t before = s.frames.size();
  // The key command on a still screen must bring exactly one new frame, and it must be a key
  // frame.
  ASSERT_TRUE(s.process().write_line(R"({"cmd":"key"})"));
  ASSERT_TRUE(wait_frames(s, before + 1, 2s));
  s.read_for(300ms);
  EXPECT_EQ(s.frames.size(), before + 1);
  EXPECT_TRUE(s.frames.back().header.key);

  ASSERT_TRUE(s.process().write_line(R"({"cmd":"stop"})"));
  s.read_to_end();
  EXPECT_EQ(s.process().wait_exit(5s), (ExitStatus{0, 0}));
}

// The window's rectangle as the window manager frames it: its inside on the root grown by
// _NET_FRAME_EXTENTS (left, right, top, bottom).
struct Bounds {
  std::int32_t x, y;
  std::uint32_t w, h;
};
// Returns the zeroed Bounds, after a failed expectation, when the geometry is missing. The extents
// are applied only when the reply holds exactly four 32-bit values. For example, inside (100, 100)
// 640x480 with extents 2, 2, 20, 2 gives (98, 80) 644x502.
Bounds frame_bounds(XDisplay& x, xcb_window_t w) {
  const auto g = x.geometry(w);
  EXPECT_TRUE(g.has_value());
  if (!g) return {};
  Bounds b{g->x, g->y, g->width, g->height};
  xcb_connection_t* c = x.connection();
  auto* r = xcb_get_property_reply(
      c, xcb_get_property(c, 0, w, x.atom("_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL, 0, 4), nullptr);
  if (r && xcb_get_property_value_length(r) == 16) {
    const auto* e = static_cast<const std::uint32_t*>(xcb_get_property_value(r));
    b = {b.x - static_cast<std::int32_t>(e[0]), b.y - static_cast<std::int32_t>(e[2]),
         b.w + e[0] + e[1], b.h + e[2] + e[3]};
  }
  // free(nullptr) does nothing, so a failed request needs no separate branch.
  std::free(r);
  return b;
}

// Reads for `how_long` and tells how many frames came meanwhile.
std::size_t frames_during(ShareProcess& s, std::chrono::milliseconds how_long) {
  // Counts only frames that arrive during this read, not those already collected.
  const std::size_t before = s.frames.size();
  s.read_for(how_long);
  return s.frames.size() - before;
}

TEST_F(X11ShareTest, WindowFramesFollowTheWindowUntilItCloses) {
  ASSERT_EQ(x().run_client({"xsetroot", "-solid", "#000000"}), 0);
  x().move_pointer(1900, 1060);
  XWindows windows(x().name());
  const xcb_window_t editor = windows.make("Editor Editor 640 480 undecorated");
  ASSERT_NE(editor, 0u);
  windows.send("fill Editor 00ff00");
  windows.send("move Editor 100 100");
  ASSERT_EQ(windows.clicks("Editor"), 0);
  ASSERT_TRUE(x().find_window("Editor", 10s).has_value());
  // Polls for up to about 2 s, 20 ms apart, until the manager has put the window at x = 100.
  for (int i = 0; i < 100 && x().geometry(editor).value_or(helper_testing::WindowGeometry{}).x != 100; ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(100ms);  // the manager's own moves settle
  // Bounds are taken only after the moves settle, since the frame size is checked against them.
  const Bounds b = frame_bounds(x(), editor);

  ShareProcess s({"--source", "window:" + std::to_string(editor)});
  ASSERT_TRUE(wait_frames(s, 1, 10s)) << s.process().stderr_text();
  const json::Value& ready = s.events[0].value;
  EXPECT_EQ(ready.find("source")->as_string(), "window");
  EXPECT_TRUE(ready.find("area")->is_null());
  // The share's frames have even sides: the low bit of each bound is cleared, so 641 would become
  // 640.
  EXPECT_EQ(s.frames[0].header.width, b.w & ~1u);
  EXPECT_EQ(s.frames[0].header.height, b.h & ~1u);
  // The frame's own width is the row stride, and the centre of the bounds must show the window's
  // green.
  const Rgb green = pixel(s.decoded_rgb(0, 0), s.frames[0].header.width, b.w / 2, b.h / 2);
  EXPECT_TRUE(near(green, {0, 255, 0}, 6)) << green[0] << " " << green[1] << " " << green[2];

  // Odd sides, so that the rounding down to even sizes is exercised.
  windows.send("resize Editor 801 601");
  ASSERT_EQ(windows.clicks("Editor"), 0);
  const std::size_t resized_from = s.frames.size();
  // The manager carries the request out in its own time.
  for (int i = 0; i < 100 && x().geometry(editor).value_or(helper_testing::WindowGeometry{}).width != 801; ++i) std::this_thread::sleep_for(20ms);
  const Bounds r = frame_bounds(x(), editor);
  ASSERT_TRUE(wait_frames(s, resized_from + 1, 2s));
  wait_frames(s, 99, 300ms);
  bool found = false;
  // Searches only the frames after the resize for the new even size; the first such frame must be
  // a key frame.
  for (std::size_t i = resized_from; i < s.frames.size(); ++i) {
    const auto& h = s.frames[i].header;
    if (h.width == (r.w & ~1u) && h.height == (r.h & ~1u)) {
      EXPECT_TRUE(h.key);
      found = true;
      break;
    }
  }
  EXPECT_TRUE(found) << "no frame of " << (r.w & ~1u) << "x" << (r.h & ~1u);

  windows.send("iconify Editor");
  ASSERT_EQ(windows.clicks("Editor"), 0);
  // Drains frames already on their way, then an iconified window must bring no frame for a whole
  // second.
  s.read_for(300ms);
  EXPECT_EQ(frames_during(s, 1s), 0u);
  windows.send("restore Editor");
  ASSERT_TRUE(wait_frames(s, s.frames.size() + 1, 3s));

  // At x = 1910, only the window's leftmost 10 columns are on the 1920-wide screen, and no frames
  // may come.
  windows.send("move Editor 1910 100");
  ASSERT_EQ(windows.clicks("Editor"), 0);
  s.read_for(300ms);
  EXPECT_EQ(frames_during(s, 1s), 0u);
  windows.send("move Editor 100 100");
  ASSERT_TRUE(wait_frames(s, s.frames.size() + 1, 3s));

  windows.send("close Editor");
  s.read_to_end(10s);
  ASSERT_FALSE(s.events.empty());
  // Closing the window ends the share with source_ended and exit code 0.
  EXPECT_EQ(s.events.back().text, R"({"ev":"stopped","why":"source_ended"})");
  EXPECT_EQ(s.process().wait_exit(5s), (ExitStatus{0, 0}));
}

TEST_F(X11ShareTest, ClosedWindowIdIsGone) {
  XWindows windows(x().name());
  const xcb_window_t gone = windows.make("Gone Gone 200 200");
  ASSERT_NE(gone, 0u);
  windows.send("close Gone");
  ASSERT_EQ(windows.clicks("Gone"), 0);
  ShareProcess s({"--source", "window:" + std::to_string(gone)});
  s.read_to_end();
  // A window id that no longer exists gives a single error event, no ready, and exit code 1.
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0].text, R"({"ev":"error","msg":"la ventana ya no está"})");
  EXPECT_EQ(s.process().wait_exit(5s), (ExitStatus{1, 0}));
}

struct IdCase {
  const char* id;
  const char* error;  // "" when it shares monitor 0
};

// "window:4294967296" is 2^32, one past any 32-bit id, and gets the same message as a closed
// window. Each id with an empty error falls back to the whole 1920x1080 monitor 0.
TEST_F(X11ShareTest, SourceIds) {
  const IdCase cases[] = {
      {"window:abc", "ventana: dígito no válido"},
      {"window:", "ventana: número vacío"},
      {"window:0", "la ventana ya no está"},
      {"window:4294967296", "la ventana ya no está"},
      {"screen:0", "fuente desconocida: screen:0"},
      {"monitor:", ""}, {"monitor:x", ""}, {"monitor:-1", ""}, {"monitor:+0", ""}, {"monitor:5", ""},
  };
  for (const IdCase& c : cases) {
    SCOPED_TRACE(c.id);
    ShareProcess s({"--source", c.id});
    // A non-empty error string marks a case that must fail at start.
    if (*c.error) {
      s.read_to_end();
      ASSERT_EQ(s.events.size(), 1u);
      EXPECT_EQ(s.events[0].text, std::string(R"({"ev":"error","msg":")") + c.error + "\"}");
      EXPECT_EQ(s.process().wait_exit(5s), (ExitStatus{1, 0}));
      continue;
    }
    ASSERT_TRUE(wait_frames(s, 1, 10s)) << s.process().stderr_text();
    EXPECT_EQ(s.events[0].value.find("area")->to_string(), R"({"h":1080,"w":1920,"x":0,"y":0})");
    ASSERT_TRUE(s.process().write_line(R"({"cmd":"stop"})"));
    s.read_to_end();
    EXPECT_EQ(s.process().wait_exit(5s), (ExitStatus{0, 0}));
  }
}

// Waits until the root's pixel (x, y) is near `want`.
bool root_shows(XDisplay& x, std::int32_t px, std::int32_t py, const Rgb& want,
                std::chrono::milliseconds limit = 3s) {
  const auto until = Clock::now() + limit;
  for (;;) {
    const auto p = x.root_pixel(px, py);
    if (near({p[0], p[1], p[2]}, want, 2)) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// The colour the shared area's border is expected to show on the root.
const Rgb kBorder = {232, 72, 72};

TEST_F(X11ShareTest, BorderFramesASharedMonitorAndLetsClicksThrough) {
  ASSERT_EQ(x().run_client({"xsetroot", "-solid", "#203040"}), 0);
  x().move_pointer(960, 540);
  {
    ShareProcess s({"--source", "monitor:0", "--border"});
    ASSERT_TRUE(wait_frames(s, 1, 10s)) << s.process().stderr_text();
    EXPECT_TRUE(s.events[0].value.find("border")->as_bool());
    // (2, 2) and (1917, 1077) lie two pixels inside opposite corners and must show the border,
    // while (10, 10) keeps the root colour, so the band does not reach ten pixels in.
    EXPECT_TRUE(root_shows(x(), 2, 2, kBorder));
    EXPECT_TRUE(root_shows(x(), 1917, 1077, kBorder));
    EXPECT_TRUE(root_shows(x(), 10, 10, {0x20, 0x30, 0x40}));

    XWindows windows(x().name());
    ASSERT_NE(windows.make("Under Under 1920 1080 undecorated"), 0u);
    windows.send("fill Under 0000ff");
    windows.send("move Under 0 0");
    ASSERT_EQ(windows.clicks("Under"), 0);
    ASSERT_TRUE(x().find_window("Under", 10s).has_value());
    EXPECT_TRUE(root_shows(x(), 10, 10, {0, 0, 255}));
    // A full-screen window mapped after the border must not cover it.
    EXPECT_TRUE(root_shows(x(), 2, 2, kBorder));  // put back on top of the new window
    // A click on the border must reach the window under it; the test polls up to 50 times, 20 ms
    // apart.
    x().click(2, 2);
    bool clicked = false;
    for (int i = 0; i < 50 && !clicked; ++i) {
      clicked = windows.clicks("Under") == 1;
      if (!clicked) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(clicked);

    ASSERT_EQ(x().run_client({"xdotool", "search", "--name", "^Under$", "windowraise"}), 0);
    std::this_thread::sleep_for(200ms);
    // Even an explicit raise of the window leaves the border above it once 200 ms have passed.
    EXPECT_TRUE(root_shows(x(), 2, 2, kBorder));

    // A window no manager restacks, mapped on top of everything: the frame climbs above it.
    xcb_connection_t* c = x().connection();
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t cover = xcb_generate_id(c);
    // The values follow the order of the mask bits: back pixel first, then override-redirect.
    const std::uint32_t values[] = {0x00ff00, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, cover, x().root(), 0, 0, 1920, 1080, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, cover);
    xcb_flush(c);
    EXPECT_TRUE(root_shows(x(), 10, 10, {0, 255, 0}));
    EXPECT_TRUE(root_shows(x(), 2, 2, kBorder));
    // The cover is destroyed before the share stops, so the next check sees only the root.
    xcb_destroy_window(c, cover);
    xcb_flush(c);
    ASSERT_TRUE(s.process().write_line(R"({"cmd":"stop"})"));
    s.read_to_end();
    EXPECT_EQ(s.process().wait_exit(5s), (ExitStatus{0, 0}));
  }
  // Once the process has exited, (2, 2) shows the root colour again.
  EXPECT_TRUE(root_shows(x(), 2, 2, {0x20, 0x30, 0x40}));  // gone with the process

  {
    XWindows windows(x().name());
    const xcb_window_t editor = windows.make("Editor Editor 320 200");
    ASSERT_TRUE(x().find_window("Editor", 10s).has_value());
    ShareProcess s({"--source", "window:" + std::to_string(editor), "--border"});
    ASSERT_TRUE(wait_frames(s, 1, 10s)) << s.process().stderr_text();
    // A window source with --border reports border false in its ready event.
    EXPECT_FALSE(s.events[0].value.find("border")->as_bool());
  }
  {
    ShareProcess s({"--source", "fake:640x360@0,0", "--border"});
    ASSERT_TRUE(wait_frames(s, 1, 10s)) << s.process().stderr_text();
    EXPECT_TRUE(s.events[0].value.find("border")->as_bool());
    EXPECT_TRUE(root_shows(x(), 2, 2, kBorder));
    // For a 640x360 area at (0, 0), the border follows the area's corners, and (645, 2), just
    // right of it, keeps the root colour.
    EXPECT_TRUE(root_shows(x(), 637, 357, kBorder));
    EXPECT_TRUE(root_shows(x(), 10, 10, {0x20, 0x30, 0x40}));
    EXPECT_TRUE(root_shows(x(), 645, 2, {0x20, 0x30, 0x40}));
  }
}

}  // namespace
}  // namespace share_testing
