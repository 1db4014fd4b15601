// The window manager's client windows as the capture sees them: which ones a user may share
// (the filter over one client's properties), their titles, their state and their place.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "screen-helper/capture/windows.h"

namespace capture::windows {

inline constexpr std::uint32_t kAllDesktops = 0xFFFFFFFF;
inline constexpr std::size_t kMaxTitle = 255;  // characters

// The properties of one client window that decide whether it is listed. Window types and
// states are their atoms' names ("_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_STATE_HIDDEN").
struct ClientProps {
  std::uint32_t id = 0;
  bool mapped = false;
  std::optional<std::uint32_t> wm_state;  // WM_STATE: 1 normal, 3 iconic
  bool transient_for = false;
  std::vector<std::string> types;
  std::vector<std::string> states;
  std::optional<std::uint32_t> desktop;
  std::optional<std::uint32_t> current_desktop;  // the root's
  std::optional<std::string> net_wm_name;  // UTF-8
  std::optional<std::string> wm_name;      // Latin-1
};

struct WindowEntry {
  std::string id;  // "window:" + the XID in decimal
  bool minimized = false;
  std::string title;
  bool operator==(const WindowEntry&) const = default;
};

// The entry of a shareable window; nothing for one that is hidden, owned, a tool window, on
// another desktop, untitled or the desktop itself ("Program Manager").
std::optional<WindowEntry> enum_windows_proc(const ClientProps& props);

// `props`' title: _NET_WM_NAME, else WM_NAME, with bad UTF-8 replaced, cut to 255 characters.
std::string title_of(const ClientProps& props);

// Queries over one connection; every atom they need is interned once.
class ClientQueries {
 public:
  explicit ClientQueries(xcb_connection_t* c, xcb_window_t root);

  // _NET_CLIENT_LIST (empty without a window manager).
  std::vector<xcb_window_t> client_list() const;
  // Nothing when the window is gone.
  std::optional<ClientProps> props(xcb_window_t window) const;
  bool exists(xcb_window_t window) const;
  bool minimized(xcb_window_t window) const;
  // The client's rectangle on the root grown by its frame's extents; nothing when it is gone.
  std::optional<WindowRect> rect(xcb_window_t window) const;

 private:
  std::optional<std::uint32_t> cardinal(xcb_window_t window, xcb_atom_t name) const;
  std::vector<std::string> atom_names(xcb_window_t window, xcb_atom_t name) const;

  xcb_connection_t* c_;
  xcb_window_t root_;
  struct Atoms {
    xcb_atom_t client_list, wm_state, net_wm_state, window_type, desktop, current_desktop,
        net_wm_name, frame_extents, hidden;
    std::vector<std::pair<xcb_atom_t, std::string>> named;  // types and states we tell apart
  } atoms_;
};

}  // namespace capture::windows
