/*
 * Exercises the XDisplay test helper against a real private X server. It sets a root background
 * with an external client and reads it back. It finds a window by title, measures it under a
 * window manager and closes it through that manager. It also delivers synthetic key and button
 * input to a focused window. Each test opens its own xcb connection as the client under test and
 * polls it against a ten-second deadline, because events arrive asynchronously.
 */
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "screen-helper/testing/x_display.h"

namespace helper_testing {
namespace {

using namespace std::chrono_literals;

// A client connection of the test's own, closed however the test ends.
struct Client {
  xcb_connection_t* c;
  // xcb_connect hands back a connection in an error state rather than null, so the tests check
  // xcb_connection_has_error before using it.
  explicit Client(const std::string& display) : c(xcb_connect(display.c_str(), nullptr)) {}
  ~Client() { xcb_disconnect(c); }
};

TEST(XDisplayTest, RootPixelFromXsetroot) {
  XDisplay x({.width = 320, .height = 200});
  ASSERT_EQ(x.run_client({"xsetroot", "-solid", "#102030"}), 0);
  // The expected triple is #102030 split per channel. The test checks an interior point and the
  // last pixel of the 320 × 200 root, so the whole root must be filled.
  EXPECT_EQ(x.root_pixel(10, 10), (std::array<std::uint8_t, 3>{16, 32, 48}));
  EXPECT_EQ(x.root_pixel(319, 199), (std::array<std::uint8_t, 3>{16, 32, 48}));
}

TEST(XDisplayTest, FindsGeometryAndClosesAWindowThroughTheManager) {
  XDisplay x({.width = 800, .height = 600, .window_manager = true});
  Client client(x.name());
  xcb_connection_t* c = client.c;
  ASSERT_FALSE(xcb_connection_has_error(c));
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t win = xcb_generate_id(c);
  // Structure notify alone is enough here: the close request arrives as a ClientMessage, which X
  // delivers whatever the event mask.
  const std::uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, 200, 120, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, &events);
  const std::string title = "probe";
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, x.atom("_NET_WM_NAME"), x.atom("UTF8_STRING"),
                      8, static_cast<std::uint32_t>(title.size()), title.data());
  // The loop below expects close_window to arrive as a WM_DELETE_WINDOW client message, which a
  // client receives only when it lists that protocol in WM_PROTOCOLS.
  const xcb_atom_t delete_window = x.atom("WM_DELETE_WINDOW");
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, x.atom("WM_PROTOCOLS"), XCB_ATOM_ATOM, 32, 1,
                      &delete_window);
  xcb_map_window(c, win);
  xcb_flush(c);

  const auto found = x.find_window("probe", 10s);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, win);
  const auto g = x.geometry(win);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->width, 200u);
  EXPECT_EQ(g->height, 120u);
  EXPECT_GE(g->x, 0);
  EXPECT_GT(g->y, 0);  // below openbox's title bar
  // With a 0ms timeout, a title that no window has must give nothing without waiting.
  EXPECT_FALSE(x.find_window("no such window", 0ms).has_value());

  x.close_window(win);
  bool asked = false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Events are polled, not waited for, so a missing message ends at the deadline instead of
  // hanging the test.
  while (!asked && std::chrono::steady_clock::now() < deadline) {
    xcb_generic_event_t* ev = xcb_poll_for_event(c);
    if (!ev) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    // Masking with 0x7f drops the bit that marks events sent with SendEvent, so a message
    // forwarded by the window manager still matches.
    if ((ev->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
      const auto* m = reinterpret_cast<const xcb_client_message_event_t*>(ev);
      asked = m->window == win && m->data.data32[0] == delete_window;
    }
    std::free(ev);
  }
  EXPECT_TRUE(asked);
}

TEST(XDisplayTest, XtestKeysReachTheFocusedWindow) {
  XDisplay x({.width = 320, .height = 200});
  Client client(x.name());
  xcb_connection_t* c = client.c;
  ASSERT_FALSE(xcb_connection_has_error(c));
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t win = xcb_generate_id(c);
  const std::uint32_t events = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, 320, 200, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, &events);
  xcb_map_window(c, win);
  // Focus is set on the window directly so that fake key presses land in it; this display runs no
  // window manager.
  xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, win, XCB_CURRENT_TIME);
  // A round trip: the window is mapped and focused before the first fake key.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

  ASSERT_TRUE(x.tap_key(0x61));  // XK_a
  x.click(50, 60);
  bool key = false, button = false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!(key && button) && std::chrono::steady_clock::now() < deadline) {
    xcb_generic_event_t* ev = xcb_poll_for_event(c);
    if (!ev) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    const int type = ev->response_type & 0x7f;
    if (type == XCB_KEY_PRESS) key = true;
    if (type == XCB_BUTTON_PRESS) {
      const auto* b = reinterpret_cast<const xcb_button_press_event_t*>(ev);
      // The window sits at the root origin, so the click at root 50,60 must report the same window
      // coordinates; detail 1 is the first button.
      button = b->event_x == 50 && b->event_y == 60 && b->detail == 1;
    }
    std::free(ev);
  }
  EXPECT_TRUE(key);
  EXPECT_TRUE(button);
}

}  // namespace
}  // namespace helper_testing
