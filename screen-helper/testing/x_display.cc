/*
 * Starts Xvfb, which writes its display number into a pipe; reads that number, connects with XCB
 * and finds the root of the chosen screen. When asked, it also starts openbox with private
 * settings and waits until openbox manages windows. Every later query uses that one connection as
 * a request and a blocking reply, each reply freed through Reply. The destructor closes the
 * connection and stops openbox before Xvfb.
 */
#include "screen-helper/testing/x_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/xtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "screen-helper/testing/spawn.h"

namespace helper_testing {
namespace {

[[noreturn]] void x_die(const std::string& why) {
  std::fprintf(stderr, "XDisplay: %s\n", why.c_str());
  std::abort();
}

// XCB replies come from malloc and the caller must free them; Reply frees them at scope end, and a
// null reply stays null.
template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <class T>
Reply<T> reply(T* r) {
  return Reply<T>(r, &std::free);
}

}  // namespace

XDisplay::XDisplay(Options options) {
  int fds[2];
  // Both ends are close-on-exec, so the read end never reaches the child.
  if (pipe2(fds, O_CLOEXEC) != 0) x_die("pipe");
  // The server gets the write end as fd 3 (dup2 clears close-on-exec on the copy).
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  // /dev/null becomes the server's standard output and error.
  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  posix_spawn_file_actions_adddup2(&actions, devnull, 1);
  posix_spawn_file_actions_adddup2(&actions, devnull, 2);
  const std::string screen =
      std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
  // The server ends with this thread (every harness makes its display on the test's main
  // thread): a test killed by a time-out or a signal leaves no X server behind.
  server_ = spawn({"setpriv", "--pdeathsig", "KILL", "--", "Xvfb", "-displayfd", "3", "-screen",
                   "0", screen, "-dpi", "96", "-nolisten", "tcp", "-noreset"},
                  {}, &actions);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end is closed so that, if Xvfb ends without writing, the read
  // below sees end of file instead of waiting out the poll.
  close(fds[1]);
  close(devnull);
  if (server_ < 0) x_die("cannot start Xvfb");

  std::string number;
  // Xvfb writes the number followed by a newline: "12\n" gives the name ":12". Each byte may take
  // up to 30 s; end of file, an error or a timeout ends the read with what was gathered.
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) break;
    char c;
    const ssize_t n = read(fds[0], &c, 1);
    if (n <= 0 || c == '\n') break;
    number += c;
  }
  close(fds[0]);
  if (number.empty()) x_die("Xvfb gave no display number");
  name_ = ":" + number;

  int screen_no = 0;
  // xcb_connect reports the screen named in the display string, and the roots iterator is advanced
  // to it.
  conn_ = xcb_connect(name_.c_str(), &screen_no);
  if (xcb_connection_has_error(conn_)) x_die("cannot connect to " + name_);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
  for (int i = 0; i < screen_no; ++i) xcb_screen_next(&it);
  root_ = it.data->root;

  if (options.window_manager) {
    char home_template[] = "/tmp/x-display-wm.XXXXXX";
    if (!mkdtemp(home_template)) x_die("no folder for openbox");
    wm_home_ = home_template;
    // The developer's own openbox settings stay out of the tests.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    wm_ = spawn({"openbox", "--sm-disable"},
                {"DISPLAY=" + name_, "XDG_CONFIG_HOME=" + wm_home_ + "/config",
                 "XDG_CACHE_HOME=" + wm_home_ + "/cache"},
                &quiet);
    posix_spawn_file_actions_destroy(&quiet);
    if (wm_ < 0) x_die("cannot start openbox");
    wait_for_manager();
  }
}

// openbox announces itself (_NET_SUPPORTING_WM_CHECK) before it handles map requests, and a
// window mapped in between stays unmanaged for good. A window of our own, mapped again until
// the manager has taken it (WM_STATE), shows that it now manages what the test maps.
void XDisplay::wait_for_manager() const {
  const xcb_atom_t wm_state = atom("WM_STATE");
  const xcb_window_t probe = xcb_generate_id(conn_);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
  xcb_create_window(conn_, XCB_COPY_FROM_PARENT, probe, root_, 0, 0, 10, 10, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Round 0 maps at once, and every 25th 20 ms round issues a fresh map request; 30 s without
  // WM_STATE aborts.
  for (int round = 0;; ++round) {
    if (round % 25 == 0) {  // every half second
      xcb_unmap_window(conn_, probe);
      xcb_map_window(conn_, probe);
      xcb_flush(conn_);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (has_property(probe, wm_state)) break;
    if (std::chrono::steady_clock::now() > deadline) x_die("openbox manages no window");
  }
  xcb_destroy_window(conn_, probe);
  xcb_flush(conn_);
}

XDisplay::~XDisplay() {
  // The connection closes first, and openbox is stopped before Xvfb, so the window manager ends
  // while its server still runs.
  if (conn_) xcb_disconnect(conn_);
  stop(wm_);
  stop(server_);
  if (!wm_home_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(wm_home_, ec);
  }
}

int XDisplay::run_client(const std::vector<std::string>& argv) const {
  return run(argv, {"DISPLAY=" + name_});
}

xcb_atom_t XDisplay::atom(std::string_view name) const {
  // only_if_exists is 0, so the server creates the atom when it has none; no reply gives
  // XCB_ATOM_NONE.
  auto r = reply(xcb_intern_atom_reply(
      conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(name.size()), name.data()),
      nullptr));
  return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

std::array<std::uint8_t, 3> XDisplay::root_pixel(std::int32_t x, std::int32_t y) const {
  // Asks for a 1×1 Z-pixmap of the root with every plane, coordinates cut to 16 bits for the
  // request; a missing or short reply reads as black.
  auto r = reply(xcb_get_image_reply(
      conn_,
      xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<std::int16_t>(x),
                    static_cast<std::int16_t>(y), 1, 1, ~0u),
      nullptr));
  if (!r || xcb_get_image_data_length(r.get()) < 4) return {0, 0, 0};
  // A 24-bit TrueColor pixel is stored as 32 bits little-endian: blue, green, red, padding.
  const std::uint8_t* p = xcb_get_image_data(r.get());
  return {p[2], p[1], p[0]};
}

bool XDisplay::has_property(xcb_window_t window, xcb_atom_t property) const {
  // A length of 0 fetches only the type, no data; the type is None when the window lacks the
  // property.
  auto r = reply(xcb_get_property_reply(
      conn_, xcb_get_property(conn_, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0),
      nullptr));
  return r && r->type != XCB_ATOM_NONE;
}

std::optional<xcb_window_t> XDisplay::search(xcb_window_t from, std::string_view title,
                                             xcb_atom_t net_wm_name, xcb_atom_t wm_state) const {
  // Up to 1024 32-bit units (4096 bytes) of the name are read and compared byte for byte with
  // `title`.
  auto name = reply(xcb_get_property_reply(
      conn_, xcb_get_property(conn_, 0, from, net_wm_name, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
      nullptr));
  if (name) {
    const std::string_view value(static_cast<const char*>(xcb_get_property_value(name.get())),
                                 static_cast<std::size_t>(xcb_get_property_value_length(name.get())));
    // Under a window manager a window counts once it is managed (WM_STATE set): only then
    // has it its frame and final place, and does a close request reach it.
    if (value == title && (wm_state == XCB_ATOM_NONE || has_property(from, wm_state))) {
      return from;
    }
  }
  // Pre-order, depth first: a window is tested before its children, which are visited in the order
  // the server lists them.
  auto tree = reply(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, from), nullptr));
  if (!tree) return std::nullopt;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
    if (auto found = search(children[i], title, net_wm_name, wm_state)) return found;
  }
  return std::nullopt;
}

std::optional<xcb_window_t> XDisplay::find_window(std::string_view title,
                                                  std::chrono::milliseconds timeout) const {
  const xcb_atom_t net_wm_name = atom("_NET_WM_NAME");
  // WM_STATE is required only when openbox was started; without it, any window with the title
  // counts.
  const xcb_atom_t wm_state = wm_ > 0 ? atom("WM_STATE") : xcb_atom_t{XCB_ATOM_NONE};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Searches at least once, even with a zero timeout, then every 20 ms until the deadline.
    if (auto w = search(root_, title, net_wm_name, wm_state)) return w;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<WindowGeometry> XDisplay::geometry(xcb_window_t window) const {
  // The size comes from get_geometry, border excluded; the position comes from translating the
  // window's own (0, 0) to the root, since get_geometry's x and y are relative to the parent, a
  // frame under a reparenting manager.
  auto g = reply(xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, window), nullptr));
  if (!g) return std::nullopt;
  auto t = reply(xcb_translate_coordinates_reply(
      conn_, xcb_translate_coordinates(conn_, window, root_, 0, 0), nullptr));
  if (!t) return std::nullopt;
  return WindowGeometry{t->dst_x, t->dst_y, g->width, g->height};
}

void XDisplay::close_window(xcb_window_t window) const {
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = window;
  ev.type = atom("_NET_CLOSE_WINDOW");
  ev.data.data32[0] = XCB_CURRENT_TIME;
  ev.data.data32[1] = 2;  // source indication 2: a pager or tool, as the window-manager hints (EWMH) define it
  // Sent to the root with the substructure redirect and notify masks, which is how a window
  // manager receives such requests.
  xcb_send_event(conn_, 0, root_,
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&ev));
  xcb_flush(conn_);
}

bool XDisplay::key(std::uint32_t keysym, bool press) const {
  const xcb_setup_t* setup = xcb_get_setup(conn_);
  // The mapping covers every keycode from min to max; keycodes lie in 8–255, so count fits in a
  // byte.
  const std::uint8_t first = setup->min_keycode;
  const std::uint8_t count = static_cast<std::uint8_t>(setup->max_keycode - first + 1);
  auto map = reply(xcb_get_keyboard_mapping_reply(
      conn_, xcb_get_keyboard_mapping(conn_, first, count), nullptr));
  if (!map) return false;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
  const int per = map->keysyms_per_keycode;
  // The first keycode with the keysym in any column is used; only that key is faked, and modifiers
  // are left as they are.
  for (int k = 0; k < count; ++k) {
    for (int c = 0; c < per; ++c) {
      if (syms[k * per + c] != keysym) continue;
      xcb_test_fake_input(conn_, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE,
                          static_cast<std::uint8_t>(first + k), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
      xcb_flush(conn_);
      return true;
    }
  }
  return false;
}

void XDisplay::move_pointer(std::int32_t x, std::int32_t y) const {
  // Detail 0 makes the motion absolute, to (x, y) on the root.
  xcb_test_fake_input(conn_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_,
                      static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 0);
  xcb_flush(conn_);
}

void XDisplay::button(std::uint8_t b, bool press) const {
  xcb_test_fake_input(conn_, press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, b, XCB_CURRENT_TIME,
                      XCB_NONE, 0, 0, 0);
  xcb_flush(conn_);
}

void XDisplay::click(std::int32_t x, std::int32_t y, std::uint8_t b) const {
  // Moves, presses, then releases, each request flushed at once.
  move_pointer(x, y);
  button(b, true);
  button(b, false);
}

}  // namespace helper_testing
