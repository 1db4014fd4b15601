// Small helpers over xcb shared by the capture, the window list and the share border: an owned
// connection to DISPLAY, owned replies, atoms and window properties.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace xutil {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <class T>
Reply<T> reply(T* r) {
  return Reply<T>(r, &std::free);
}

// A connection to the X server named by DISPLAY and its default screen; closed when it goes.
class Connection {
 public:
  // Fails with "sin conexión con el servidor X" (cause: the display's name) when none opens.
  static base::Result<Connection> open();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();

  xcb_connection_t* get() const { return c_; }
  xcb_screen_t* screen() const { return screen_; }
  xcb_window_t root() const { return screen_->root; }

 private:
  Connection(xcb_connection_t* c, xcb_screen_t* s) : c_(c), screen_(s) {}
  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
};

xcb_atom_t atom(xcb_connection_t* c, std::string_view name);
std::string atom_name(xcb_connection_t* c, xcb_atom_t atom);

// A window property's value; nothing when it is unset or the window is gone.
struct Property {
  xcb_atom_t type = XCB_ATOM_NONE;
  std::uint8_t format = 0;
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint32_t> words() const;  // of a format-32 property
};
std::optional<Property> get_property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name,
                                     std::uint32_t max_words = 1024);

// Sets a text property of 8-bit units (UTF8_STRING or STRING).
void set_text(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name, xcb_atom_t type,
              std::string_view text);

}  // namespace xutil
