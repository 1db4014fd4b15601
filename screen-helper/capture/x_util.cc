/*
 * Opens the X connection named by DISPLAY and wraps it in a move-only owner that disconnects once,
 * then gives one-request helpers for atoms and window properties. Each helper sends its request
 * and waits for the reply through `reply`; a missing reply gives an empty result rather than an
 * error.
 */
#include "screen-helper/capture/x_util.h"

#include <cstring>
#include <utility>

namespace xutil {

base::Result<Connection> Connection::open() {
  int screen_no = 0;
  // With a null name, xcb reads DISPLAY and sets `screen_no` to the screen it names.
  xcb_connection_t* c = xcb_connect(nullptr, &screen_no);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    const char* display = std::getenv("DISPLAY");
    return base::fail(base::Error("sin conexión con el servidor X")
                          .with_cause(base::Error(display ? display : "DISPLAY vacío")));
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // Steps to the root numbered `screen_no`; for example, 1 means one step past the first root.
  for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
  return Connection(c, it.data);
}

// The source is left with null pointers, so its destructor disconnects nothing.
Connection::Connection(Connection&& other) noexcept
    : c_(std::exchange(other.c_, nullptr)), screen_(std::exchange(other.screen_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  // Without this guard, a self-move would disconnect `c_` and then keep the dead pointer.
  if (this != &other) {
    if (c_) xcb_disconnect(c_);
    c_ = std::exchange(other.c_, nullptr);
    screen_ = std::exchange(other.screen_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  if (c_) xcb_disconnect(c_);
}

xcb_atom_t atom(xcb_connection_t* c, std::string_view name) {
  auto r = reply(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

std::string atom_name(xcb_connection_t* c, xcb_atom_t a) {
  auto r = reply(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, a), nullptr));
  if (!r) return {};
  return std::string(xcb_get_atom_name_name(r.get()),
                     static_cast<std::size_t>(xcb_get_atom_name_name_length(r.get())));
}

std::vector<std::uint32_t> Property::words() const {
  // Only format-32 data gives words: 12 bytes become 3 words, and any other format gives none.
  std::vector<std::uint32_t> out(format == 32 ? bytes.size() / 4 : 0);
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

std::optional<Property> get_property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name,
                                     std::uint32_t max_words) {
  auto r = reply(xcb_get_property_reply(
      c, xcb_get_property(c, 0, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, max_words), nullptr));
  // A property that does not exist comes back with type NONE and is reported like a failed reply.
  if (!r || r->type == XCB_ATOM_NONE) return std::nullopt;
  const auto* data = static_cast<const std::uint8_t*>(xcb_get_property_value(r.get()));
  const int length = xcb_get_property_value_length(r.get());
  return Property{r->type, r->format,
                  std::vector<std::uint8_t>(data, data + std::max(length, 0))};
}

void set_text(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name, xcb_atom_t type,
              std::string_view text) {
  // Format 8 makes the length a byte count; the old value is replaced.
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, name, type, 8,
                      static_cast<std::uint32_t>(text.size()), text.data());
}

}  // namespace xutil
