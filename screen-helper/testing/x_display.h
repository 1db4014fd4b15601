// A private X server for one test: Xvfb on the first free display (-displayfd), 24-bit, 96 dpi,
// no TCP, with openbox as window manager when asked. Both are stopped by their pid when the
// object goes. Through its own connection it reads root-window pixels, finds windows by
// _NET_WM_NAME, asks the window manager to close one, and types and clicks through XTEST.
// Aborts the test program when a server cannot be started. Thread-compatible.
#pragma once

#include <sys/types.h>

#include <xcb/xcb.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace helper_testing {

struct WindowGeometry {
  std::int32_t x = 0, y = 0;  // of the window's inside, relative to the root
  std::uint32_t width = 0, height = 0;
  bool operator==(const WindowGeometry&) const = default;
};

class XDisplay {
 public:
  struct Options {
    std::uint32_t width = 1920;
    std::uint32_t height = 1080;
    bool window_manager = false;  // openbox --sm-disable
  };

  XDisplay() : XDisplay(Options{}) {}
  explicit XDisplay(Options options);
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  const std::string& name() const { return name_; }  // ":N", for DISPLAY
  xcb_connection_t* connection() const { return conn_; }
  xcb_window_t root() const { return root_; }

  // Runs an X client (found on PATH) on this display to its end; its exit status.
  int run_client(const std::vector<std::string>& argv) const;

  // Red, green and blue of the root window's pixel (x, y).
  std::array<std::uint8_t, 3> root_pixel(std::int32_t x, std::int32_t y) const;

  // The first window, depth first from the root, whose _NET_WM_NAME is `title` (and which the
  // window manager, when there is one, manages); retried until `timeout`, as a new window
  // reaches that state a little after its client maps it.
  std::optional<xcb_window_t> find_window(std::string_view title,
                                          std::chrono::milliseconds timeout) const;
  std::optional<WindowGeometry> geometry(xcb_window_t window) const;
  // Asks the window manager to close `window` (_NET_CLOSE_WINDOW to the root).
  void close_window(xcb_window_t window) const;

  // XTEST input. `keysym` as in X11/keysymdef.h; false when no key gives it.
  bool key(std::uint32_t keysym, bool press) const;
  bool tap_key(std::uint32_t keysym) const { return key(keysym, true) && key(keysym, false); }
  void move_pointer(std::int32_t x, std::int32_t y) const;
  void button(std::uint8_t button, bool press) const;
  void click(std::int32_t x, std::int32_t y, std::uint8_t button = 1) const;

  xcb_atom_t atom(std::string_view name) const;

 private:
  std::optional<xcb_window_t> search(xcb_window_t from, std::string_view title,
                                     xcb_atom_t net_wm_name, xcb_atom_t wm_state) const;
  bool has_property(xcb_window_t window, xcb_atom_t property) const;
  void wait_for_manager() const;

  pid_t server_ = -1;
  pid_t wm_ = -1;
  std::string name_;
  std::string wm_home_;  // openbox's private configuration folder
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
};

}  // namespace helper_testing
