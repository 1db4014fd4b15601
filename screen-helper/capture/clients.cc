/*
 * Turns X client windows into the capture's window list. ClientQueries must be built first: its
 * constructor interns every atom that later queries compare against. props then gathers one
 * window's attributes and properties into a ClientProps. enum_windows_proc filters that record
 * with no further X calls, and title_of picks and cleans its title. exists, minimized and rect
 * answer later questions about a window already chosen, each with fresh requests.
 */
#include "screen-helper/capture/clients.h"

#include <cstring>

#include "base/encoding.h"
#include "screen-helper/capture/x_util.h"

namespace capture::windows {
namespace {

constexpr std::uint32_t kIconicState = 3;
// Only these atoms get names in atom_names; any other type or state reads as "?", so it can never
// match a name the filter tests.
constexpr const char* kNamedAtoms[] = {
    "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_DIALOG", "_NET_WM_WINDOW_TYPE_UTILITY",
    "_NET_WM_WINDOW_TYPE_TOOLBAR", "_NET_WM_WINDOW_TYPE_DOCK", "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_WINDOW_TYPE_MENU", "_NET_WM_WINDOW_TYPE_SPLASH", "_NET_WM_STATE_SKIP_TASKBAR",
    "_NET_WM_STATE_HIDDEN"};

bool has(const std::vector<std::string>& names, std::string_view name) {
  for (const auto& n : names)
    if (n == name) return true;
  return false;
}

// The code points of UTF-8 `text`, a bad sequence read as U+FFFD; at most `limit` of them.
std::string clean_utf8(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t count = 0;
  // count rises once per emitted code point, replacements included, so the output holds at most
  // `limit` characters whatever their byte length.
  for (std::size_t i = 0; i < text.size() && count < limit; ++count) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length: 0xC3 >> 5 is 6, so 2 bytes; a stray continuation byte such
    // as 0x82 matches no pattern and gets 0, which is bad.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    // A sequence cut off by the end of the text is bad too.
    bool ok = len != 0 && i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      ok = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are as bad as a broken sequence.
    if (ok) {
      ok = !(len == 2 && cp < 0x80) && !(len == 3 && cp < 0x800) && !(len == 4 && cp < 0x10000) &&
           !(cp >= 0xD800 && cp <= 0xDFFF) && cp <= 0x10FFFF;
    }
    // Only one byte is skipped, so the next byte is tried as a lead. For example, "\xE2\x82" at
    // the end gives two U+FFFD: 0xE2 is truncated, then 0x82 has length 0.
    if (!ok) {
      base::append_utf8(out, 0xFFFD);
      ++i;
      continue;
    }
    base::append_utf8(out, cp);
    i += len;
  }
  return out;
}

// Each Latin-1 byte is its own code point (U+0000 to U+00FF), so `limit` bytes are `limit`
// characters.
std::string latin1_to_utf8(std::string_view text, std::size_t limit) {
  std::string out;
  for (std::size_t i = 0; i < text.size() && i < limit; ++i)
    base::append_utf8(out, static_cast<unsigned char>(text[i]));
  return out;
}

// A text property stops at its first NUL, as X clients write them.
std::string text_of(const xutil::Property& p) {
  std::string s(p.bytes.begin(), p.bytes.end());
  if (const auto nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
  return s;
}

}  // namespace

std::string title_of(const ClientProps& p) {
  // A present but empty _NET_WM_NAME gives an empty title without falling back to WM_NAME, and the
  // window is then not listed.
  if (p.net_wm_name) return clean_utf8(*p.net_wm_name, kMaxTitle);
  if (p.wm_name) return latin1_to_utf8(*p.wm_name, kMaxTitle);
  return {};
}

std::optional<WindowEntry> enum_windows_proc(const ClientProps& p) {
  // An iconic window is listed even though unmapped.
  const bool iconic = p.wm_state == kIconicState;
  if (!p.mapped && !iconic) return std::nullopt;
  if (p.transient_for) return std::nullopt;
  // Only the first type counts, and a window with no type passes as normal.
  if (!p.types.empty() && p.types.front() != "_NET_WM_WINDOW_TYPE_NORMAL" &&
      p.types.front() != "_NET_WM_WINDOW_TYPE_DIALOG") {
    return std::nullopt;
  }
  if (has(p.states, "_NET_WM_STATE_SKIP_TASKBAR")) return std::nullopt;
  // Both desktops must be known to exclude a window, and one on kAllDesktops always passes.
  if (p.desktop && *p.desktop != kAllDesktops && p.current_desktop &&
      *p.desktop != *p.current_desktop) {
    return std::nullopt;
  }
  std::string title = title_of(p);
  if (title.empty() || title == "Program Manager") return std::nullopt;
  return WindowEntry{"window:" + std::to_string(p.id),
                     iconic || has(p.states, "_NET_WM_STATE_HIDDEN"), std::move(title)};
}

ClientQueries::ClientQueries(xcb_connection_t* c, xcb_window_t root) : c_(c), root_(root) {
  atoms_.client_list = xutil::atom(c, "_NET_CLIENT_LIST");
  atoms_.wm_state = xutil::atom(c, "WM_STATE");
  atoms_.net_wm_state = xutil::atom(c, "_NET_WM_STATE");
  atoms_.window_type = xutil::atom(c, "_NET_WM_WINDOW_TYPE");
  atoms_.desktop = xutil::atom(c, "_NET_WM_DESKTOP");
  atoms_.current_desktop = xutil::atom(c, "_NET_CURRENT_DESKTOP");
  atoms_.net_wm_name = xutil::atom(c, "_NET_WM_NAME");
  atoms_.frame_extents = xutil::atom(c, "_NET_FRAME_EXTENTS");
  atoms_.hidden = xutil::atom(c, "_NET_WM_STATE_HIDDEN");
  for (const char* name : kNamedAtoms) atoms_.named.emplace_back(xutil::atom(c, name), name);
}

std::vector<xcb_window_t> ClientQueries::client_list() const {
  auto p = xutil::get_property(c_, root_, atoms_.client_list, 65536);
  if (!p) return {};
  return p->words();
}

std::optional<std::uint32_t> ClientQueries::cardinal(xcb_window_t window, xcb_atom_t name) const {
  auto p = xutil::get_property(c_, window, name, 1);
  if (!p) return std::nullopt;
  const auto words = p->words();
  if (words.empty()) return std::nullopt;
  return words.front();
}

std::vector<std::string> ClientQueries::atom_names(xcb_window_t window, xcb_atom_t name) const {
  std::vector<std::string> out;
  auto p = xutil::get_property(c_, window, name);
  if (!p) return out;
  // Unknown atoms still add a "?" entry, so the list keeps the property's count and order.
  for (const xcb_atom_t a : p->words()) {
    std::string n = "?";
    for (const auto& [atom, known] : atoms_.named)
      if (atom == a) n = known;
    out.push_back(std::move(n));
  }
  return out;
}

std::optional<ClientProps> ClientQueries::props(xcb_window_t window) const {
  auto attrs = xutil::reply(
      xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window), nullptr));
  if (!attrs) return std::nullopt;
  ClientProps p;
  p.id = window;
  // Both viewable and unviewable states count as mapped; only XCB_MAP_STATE_UNMAPPED does not.
  p.mapped = attrs->map_state != XCB_MAP_STATE_UNMAPPED;
  p.wm_state = cardinal(window, atoms_.wm_state);
  // Only the presence of WM_TRANSIENT_FOR matters, not the window it names.
  p.transient_for = xutil::get_property(c_, window, XCB_ATOM_WM_TRANSIENT_FOR, 1).has_value();
  p.types = atom_names(window, atoms_.window_type);
  p.states = atom_names(window, atoms_.net_wm_state);
  p.desktop = cardinal(window, atoms_.desktop);
  // The root's current desktop is read again for each window.
  p.current_desktop = cardinal(root_, atoms_.current_desktop);
  // A title longer than 255 characters is cut anyway; 4 bytes a character is the most it takes.
  if (auto name = xutil::get_property(c_, window, atoms_.net_wm_name, 256)) p.net_wm_name = text_of(*name);
  if (auto name = xutil::get_property(c_, window, XCB_ATOM_WM_NAME, 256)) p.wm_name = text_of(*name);
  return p;
}

bool ClientQueries::exists(xcb_window_t window) const {
  auto attrs = xutil::reply(
      xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window), nullptr));
  return attrs != nullptr;
}

bool ClientQueries::minimized(xcb_window_t window) const {
  // Unlike the listing filter, this checks no mapped state.
  if (cardinal(window, atoms_.wm_state) == kIconicState) return true;
  auto p = xutil::get_property(c_, window, atoms_.net_wm_state);
  if (!p) return false;
  for (const xcb_atom_t a : p->words())
    if (a == atoms_.hidden) return true;
  return false;
}

std::optional<WindowRect> ClientQueries::rect(xcb_window_t window) const {
  auto g = xutil::reply(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window), nullptr));
  if (!g) return std::nullopt;
  auto t = xutil::reply(xcb_translate_coordinates_reply(
      c_, xcb_translate_coordinates(c_, window, root_, 0, 0), nullptr));
  if (!t) return std::nullopt;
  // Translating the client's origin to the root gives its top-left on the root. Right and bottom
  // are that corner plus the size.
  WindowRect r{t->dst_x, t->dst_y, t->dst_x + g->width, t->dst_y + g->height};
  if (auto p = xutil::get_property(c_, window, atoms_.frame_extents, 4)) {
    const auto e = p->words();  // left, right, top, bottom
    // Extents apply only when all four values are present. For example, a client at (100, 50), 800
    // × 600, with extents 2, 2, 30, 2 becomes left 98, top 20, right 902, bottom 652.
    if (e.size() == 4) {
      r.left -= static_cast<std::int32_t>(e[0]);
      r.right += static_cast<std::int32_t>(e[1]);
      r.top -= static_cast<std::int32_t>(e[2]);
      r.bottom += static_cast<std::int32_t>(e[3]);
    }
  }
  return r;
}

}  // namespace capture::windows
