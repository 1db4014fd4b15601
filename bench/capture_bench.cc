// capture_bench: the X11 capture's cost per picture, run on a display of its own
// (scripts/bench runs it under scripts/with-display at 1920×1080).
//   capture_frame + compose_frame of a root whose colour changes before every picture, each
//   picture let go before the next capture as the share loop does, against a bare
//   xcb_shm_get_image round trip of the same rectangle in the same run (goal ≤ 1.3×).
// Recorded only: the grab and compose time at 1080p (expected ≤ 5 ms), the wall time of the
// `list` document, and what holding a picture across the next capture would cost: that capture
// and the bare grab into two segments in turn, which is the least a capture that never writes
// into a held picture pays (the grab goes into memory that has gone cold in the caches since
// the picture before last).
#include <sys/ipc.h>
#include <sys/shm.h>

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/figures.h"
#include "screen-helper/capture/windows.h"
#include "screen-helper/capture/x11.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPictures = 200;

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A second client that repaints the root in a new colour, finished (a round trip) before the
// timed part begins, so that both sides find the same fresh picture waiting.
struct Painter {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  std::uint32_t colour = 0;
  void paint() {
    colour = (colour + 0x010203) & 0xFFFFFF;
    xcb_change_window_attributes(c, screen->root, XCB_CW_BACK_PIXEL, &colour);
    xcb_clear_area(c, 0, screen->root, 0, 0, 0, 0);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }
};

struct Samples {
  std::vector<double> total, compose;
};

Samples ours(Painter& painter, bool hold) {
  auto monitors = capture::windows::enum_monitors();
  if (!monitors || monitors->empty()) std::exit(1);
  auto d = capture::x11::open_duplication(monitors->front().device_name);
  if (!d) {
    std::fprintf(stderr, "open: %s\n", d.error().display().c_str());
    std::exit(1);
  }
  // With `hold`, each picture is still held while the next one is captured.
  codec::PlaneBytes out;
  (void)capture::x11::capture_frame(*d, std::chrono::milliseconds(100));  // the first grab
  Samples samples;
  for (int i = 0; i < kPictures; ++i) {
    painter.paint();
    const auto begin = Clock::now();
    auto changed = capture::x11::capture_frame(*d, std::chrono::milliseconds(100));
    const auto grabbed = Clock::now();
    if (changed && *changed) out = capture::x11::compose_frame(*d);
    if (!hold) out = {};
    samples.total.push_back(ms(Clock::now() - begin));
    samples.compose.push_back(ms(Clock::now() - grabbed));
    if (!changed || !*changed) std::fprintf(stderr, "picture %d: no change seen\n", i);
  }
  return samples;
}

// Bare grabs into `segments` shared-memory segments in turn.
std::vector<double> bare(Painter& painter, int segments) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const std::uint16_t w = screen->width_in_pixels, h = screen->height_in_pixels;
  std::vector<void*> addresses;
  std::vector<xcb_shm_seg_t> ids;
  for (int k = 0; k < segments; ++k) {
    const int id = shmget(IPC_PRIVATE, std::size_t{w} * h * 4, IPC_CREAT | 0600);
    addresses.push_back(shmat(id, nullptr, 0));
    ids.push_back(xcb_generate_id(c));
    std::free(xcb_request_check(c, xcb_shm_attach_checked(c, ids.back(), id, 0)));
    shmctl(id, IPC_RMID, nullptr);
  }
  std::vector<double> samples;
  for (int i = 0; i < kPictures; ++i) {
    painter.paint();
    const auto begin = Clock::now();
    std::free(xcb_shm_get_image_reply(
        c,
        xcb_shm_get_image(c, screen->root, 0, 0, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                          ids[static_cast<std::size_t>(i % segments)], 0),
        nullptr));
    samples.push_back(ms(Clock::now() - begin));
  }
  for (void* address : addresses) shmdt(address);
  xcb_disconnect(c);
  return samples;
}

}  // namespace

int main() {
  if (!std::getenv("DISPLAY")) {
    std::printf("capture_bench: skipped (no DISPLAY)\n");
    return 0;
  }
  Painter painter;
  // Taken in turns, so that a busy moment of the machine costs both alike.
  std::vector<double> a, compose, b, held, two_segments;
  const auto add = [](std::vector<double>& to, const std::vector<double>& from) {
    to.insert(to.end(), from.begin(), from.end());
  };
  for (int round = 0; round < 3; ++round) {
    const Samples let_go = ours(painter, false);
    add(a, let_go.total);
    add(compose, let_go.compose);
    add(b, bare(painter, 1));
    add(held, ours(painter, true).total);
    add(two_segments, bare(painter, 2));
  }
  const double ours_ms = bench::percentile(a, 0.5), bare_ms = bench::percentile(b, 0.5);
  std::printf("load average %s\n", load_average().c_str());
  std::printf("capture_frame + compose_frame 1080p, each picture let go before the next capture "
              "(as the share loop does):\n");
  std::printf("  median %.2f ms, p90 %.2f ms (expected <= 5)\n", ours_ms, bench::percentile(a, 0.9));
  std::printf("  of which compose_frame: median %.2f ms\n", bench::percentile(compose, 0.5));
  std::printf("bare xcb_shm_get_image: median %.2f ms, p90 %.2f ms\n", bare_ms,
              bench::percentile(b, 0.9));
  std::printf("ratio %.2fx (goal <= 1.3x)\n", ours_ms / bare_ms);
  const double held_ms = bench::percentile(held, 0.5), two_ms = bench::percentile(two_segments, 0.5);
  std::printf("recorded only:\n");
  std::printf("  each picture held across the next capture: median %.2f ms, %.2fx the bare grab\n",
              held_ms, held_ms / bare_ms);
  std::printf("    (slower: that grab must go into the other segment, last written two pictures ago "
              "and gone cold in the caches)\n");
  std::printf("  bare grab into two segments in turn: median %.2f ms; held, ours is %.2fx that\n",
              two_ms, held_ms / two_ms);

  const auto begin = Clock::now();
  auto doc = capture::windows::list_sources();
  std::printf("list: %.1f ms%s\n", ms(Clock::now() - begin), doc ? "" : " (failed)");
  return 0;
}
