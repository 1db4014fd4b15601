/*
 * Builds a click-through frame around a screen area on its own X connection and keeps it above
 * other windows. make_border_window checks the area and the SHAPE extension. It then creates an
 * override-redirect window coloured from the root visual's masks, cuts it down to an edge band
 * with an empty input region, and maps it. serve then takes over that connection and restacks the
 * window whenever visibility events show it covered.
 */
#include "screen-helper/share/border.h"

#include <poll.h>
#include <pthread.h>

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "screen-helper/capture/x_util.h"

namespace share {
namespace {

constexpr std::string_view kTitle = "Vokra";

struct BorderWindow {
  xutil::Connection conn;
  xcb_window_t window = 0;
};

// `value` (0..255) placed under `mask` of a TrueColor visual.
std::uint32_t channel(std::uint8_t value, std::uint32_t mask) {
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask);
  const std::uint32_t max = mask >> shift;
  // Scales 0..255 to the channel's width, rounding to nearest. Under 0xF800 (shift 11, max 31),
  // 232 gives (232·31+127)/255 = 28, stored as 28 << 11. Under an 8-bit mask the value passes
  // through unchanged.
  return ((value * max + 127) / 255) << shift;
}

std::uint32_t border_pixel(const xcb_screen_t* screen) {
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
      if (v.data->visual_id != screen->root_visual) continue;
      return channel(kBorderRed, v.data->red_mask) | channel(kBorderGreen, v.data->green_mask) |
             channel(kBorderBlue, v.data->blue_mask);
    }
  }
  return screen->white_pixel;
}

// The band along the edges of a w × h window, as the window's shape.
std::vector<xcb_rectangle_t> band(std::uint16_t w, std::uint16_t h) {
  const auto b = static_cast<std::uint16_t>(kBorderWidth);
  // A window no wider or taller than two bands (10 pixels at width 5) is kept whole, since the
  // side strips would have no height left.
  if (w <= 2 * b || h <= 2 * b) return {{0, 0, w, h}};
  // The top and bottom strips span the full width, and the side strips fill only the height
  // between them. For 100×50 this gives {0,0,100,5}, {0,45,100,5}, {0,5,5,40} and {95,5,5,40}.
  return {{0, 0, w, b},
          {0, static_cast<std::int16_t>(h - b), w, b},
          {0, static_cast<std::int16_t>(b), b, static_cast<std::uint16_t>(h - 2 * b)},
          {static_cast<std::int16_t>(w - b), static_cast<std::int16_t>(b), b,
           static_cast<std::uint16_t>(h - 2 * b)}};
}

base::Result<BorderWindow> make_border_window(const capture::ScreenRect& area) {
  if (area.w == 0 || area.h == 0 || area.w > 0xFFFF || area.h > 0xFFFF) {
    return base::fail(base::Error("área de borde no válida"));
  }
  auto conn = xutil::Connection::open();
  if (!conn) return base::fail(std::move(conn).error());
  xcb_connection_t* c = conn->get();
  const auto* shape = xcb_get_extension_data(c, &xcb_shape_id);
  if (!shape || !shape->present) return base::fail(base::Error("sin extensión SHAPE"));

  const auto w = static_cast<std::uint16_t>(area.w), h = static_cast<std::uint16_t>(area.h);
  const xcb_window_t window = xcb_generate_id(c);
  // Override-redirect: no window manager frames, focuses or lists it.
  const std::uint32_t values[] = {border_pixel(conn->screen()), 1,
                                  XCB_EVENT_MASK_VISIBILITY_CHANGE};
  // xcb_request_check waits for the server's answer, so a failed creation is returned here rather
  // than arriving later as an event. The values follow the mask's bit order, as X requires: back
  // pixel, then override-redirect, then event mask.
  xcb_generic_error_t* error = xcb_request_check(
      c, xcb_create_window_checked(
             c, XCB_COPY_FROM_PARENT, window, conn->root(), static_cast<std::int16_t>(area.x),
             static_cast<std::int16_t>(area.y), w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
             conn->screen()->root_visual,
             XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values));
  if (error) {
    const int code = error->error_code;
    std::free(error);
    return base::fail(base::Error("error X " + std::to_string(code)));
  }
  xutil::set_text(c, window, xutil::atom(c, "_NET_WM_NAME"), xutil::atom(c, "UTF8_STRING"), kTitle);
  xutil::set_text(c, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, kTitle);
  const auto rects = band(w, h);
  xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_UNSORTED,
                       window, 0, 0, static_cast<std::uint32_t>(rects.size()), rects.data());
  // An empty input region: every click and scroll goes to the window beneath.
  xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED,
                       window, 0, 0, 0, nullptr);
  // Both regions are set before mapping, so the window first appears already cut to its band.
  xcb_map_window(c, window);
  xcb_flush(c);
  return BorderWindow{std::move(*conn), window};
}

// Raised again whenever it is obscured, at most once per kRaiseInterval: two frames that
// overlap (two shares of one monitor) would otherwise raise each other without end.
constexpr std::chrono::milliseconds kRaiseInterval{50};

void serve(BorderWindow& border) {
  xcb_connection_t* c = border.conn.get();
  bool obscured = false;
  // Backdated by one interval so that the first time the window is covered, it is raised at once.
  auto last_raise = std::chrono::steady_clock::now() - kRaiseInterval;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // Clearing obscured means only a new VisibilityNotify can cause another raise.
    if (obscured && now - last_raise >= kRaiseInterval) {
      const std::uint32_t above = XCB_STACK_MODE_ABOVE;
      xcb_configure_window(c, border.window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
      xcb_flush(c);
      obscured = false;
      last_raise = now;
    }
    // A wait of -1 blocks until the server sends something. While a raise is pending, the wait is
    // the rest of the interval, rounded up: 20 ms after the last raise it waits 30 ms.
    int wait_ms = -1;
    if (obscured) {
      wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(
                                     last_raise + kRaiseInterval - now).count());
    }
    pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
    // An interrupted poll simply goes round again; any other failure ends the serving.
    if (poll(&p, 1, std::max(wait_ms, -1)) < 0 && errno != EINTR) return;
    // Drains every queued event, since XCB may have read several at once and poll does not wake
    // for events already buffered.
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
      // Masking the high bit lets events sent by other clients count too; the last visibility
      // event of a batch decides.
      if ((ev->response_type & 0x7f) == XCB_VISIBILITY_NOTIFY) {
        obscured = reinterpret_cast<xcb_visibility_notify_event_t*>(ev)->state !=
                   XCB_VISIBILITY_UNOBSCURED;
      }
      std::free(ev);
    }
    if (xcb_connection_has_error(c)) return;
  }
}

}  // namespace

base::Result<void> start_border_window(const capture::ScreenRect& area) {
  // The window is made on the calling thread so that its failure reaches the caller before any
  // thread exists.
  auto border = make_border_window(area);
  if (!border) return base::fail(std::move(border).error());
  try {
    // Never joined: the frame lasts as long as the process.
    std::thread([b = std::move(*border)]() mutable {
      pthread_setname_np(pthread_self(), "borde");
      serve(b);
    }).detach();
  } catch (const std::system_error& e) {
    return base::fail(base::Error("no se pudo crear el hilo del borde").with_cause(base::Error(e.what())));
  }
  return {};
}

void run_border_window(const capture::ScreenRect& area) {
  auto border = make_border_window(area);
  // If the window cannot be made, this returns at once and reports nothing.
  if (border) serve(*border);
}

}  // namespace share
