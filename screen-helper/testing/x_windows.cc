// x_windows: a test client that makes and changes top-level windows on DISPLAY as its standard
// input tells it, one command a line:
//   new NAME TITLE W H [type=normal|dialog|utility] [transient=NAME] [desktop=N]
//       [skip-taskbar] [undecorated]     (TITLE "-": no title at all)
//   fill NAME RRGGBB | move NAME X Y | resize NAME W H | iconify NAME | restore NAME |
//   close NAME | clicks NAME
// It answers "id NAME XID" to new and "clicks NAME N" (button presses the window got) to
// clicks; every command is through the server before the next line is read, so an answer also
// tells that the commands before it took effect. It ends at the end of its input.
#include <poll.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Shared by every function below: the one server connection, the screen DISPLAY names, windows by
// the names commands gave them, and button presses counted per event window.
xcb_connection_t* c;
xcb_screen_t* screen;
std::map<std::string, xcb_window_t> windows;
std::map<xcb_window_t, int> clicks;

// Interns the atom, creating it if needed (only_if_exists is 0), and blocks for the reply. It
// gives XCB_ATOM_NONE when no reply came.
xcb_atom_t atom(const std::string& name) {
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
  const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(r);
  return a;
}

// Replaces a property with a list of 32-bit words, such as one atom or one window.
void set_words(xcb_window_t w, const std::string& name, xcb_atom_t type,
               const std::vector<std::uint32_t>& words) {
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(name), type, 32,
                      static_cast<std::uint32_t>(words.size()), words.data());
}

// A round trip: replies come in request order, so once this reply is in, the server has handled
// every earlier request.
void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

// Counts button presses by their event window and discards every other event.
void drain_events() {
  while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
    if ((ev->response_type & 0x7f) == XCB_BUTTON_PRESS) {
      ++clicks[reinterpret_cast<xcb_button_press_event_t*>(ev)->event];
    }
    std::free(ev);
  }
}

// The message is sent to the root with the substructure redirect and notify masks, which is how a
// client asks the window manager to act on its window. data32[0] carries the request's one
// argument.
void client_message(xcb_window_t w, const std::string& type, std::uint32_t d0) {
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = w;
  ev.type = atom(type);
  ev.data.data32[0] = d0;
  xcb_send_event(c, 0, screen->root,
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&ev));
}

// Reads NAME TITLE W H and then the options. Width and height are cut to 16 bits, as X window
// sizes are.
void make_window(std::istringstream& in) {
  std::string name, title;
  std::uint32_t width = 0, height = 0;
  in >> name >> title >> width >> height;
  const xcb_window_t w = xcb_generate_id(c);
  // Values follow mask bit order: background pixel, then event mask. Button presses are selected
  // so that the clicks command can count them.
  const std::uint32_t values[] = {screen->black_pixel,
                                  XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0,
                    static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  if (title != "-") {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
  }
  // Options are read until the line ends, and an unrecognised one is ignored. For example,
  // type=dialog becomes _NET_WM_WINDOW_TYPE_DIALOG after upper-casing.
  for (std::string option; in >> option;) {
    if (option.starts_with("type=")) {
      std::string type = option.substr(5);
      for (auto& ch : type) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      set_words(w, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM, {atom("_NET_WM_WINDOW_TYPE_" + type)});
    } else if (option.starts_with("transient=")) {
      set_words(w, "WM_TRANSIENT_FOR", XCB_ATOM_WINDOW, {windows[option.substr(10)]});
    } else if (option.starts_with("desktop=")) {
      set_words(w, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL,
                {static_cast<std::uint32_t>(std::stoul(option.substr(8)))});
    } else if (option == "skip-taskbar") {
      set_words(w, "_NET_WM_STATE", XCB_ATOM_ATOM, {atom("_NET_WM_STATE_SKIP_TASKBAR")});
    } else if (option == "undecorated") {
      // Motif hints: flags = decorations, no decorations.
      set_words(w, "_MOTIF_WM_HINTS", atom("_MOTIF_WM_HINTS"), {2, 0, 0, 0, 0});
    }
  }
  // The window is mapped only after every property is set, so a window manager sees the type,
  // transient and hints when it first manages the window.
  xcb_map_window(c, w);
  windows[name] = w;
  // The sync comes before the answer, so the id line also tells the test that the window and its
  // properties reached the server.
  sync();
  std::cout << "id " << name << " " << w << std::endl;
}

void command(const std::string& line) {
  std::istringstream in(line);
  std::string verb, name;
  in >> verb;
  // new parses its own arguments; every other verb takes NAME first.
  if (verb == "new") return make_window(in);
  in >> name;
  const xcb_window_t w = windows[name];
  if (verb == "fill") {
    std::string hex;
    in >> hex;
    // RRGGBB is read as one hex number and becomes the background pixel; for example, ff0000 gives
    // 16711680. Clearing with width and height 0 repaints the whole window.
    const std::uint32_t pixel = static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16));
    xcb_change_window_attributes(c, w, XCB_CW_BACK_PIXEL, &pixel);
    xcb_clear_area(c, 0, w, 0, 0, 0, 0);
  } else if (verb == "move") {
    std::int32_t x = 0, y = 0;
    in >> x >> y;
    // Negative positions travel as their 32-bit two's-complement words.
    const std::uint32_t values[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
    xcb_configure_window(c, w, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
  } else if (verb == "resize") {
    std::uint32_t values[2] = {0, 0};
    in >> values[0] >> values[1];
    xcb_configure_window(c, w, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
  } else if (verb == "iconify") {
    client_message(w, "WM_CHANGE_STATE", 3);  // IconicState
  } else if (verb == "restore") {
    xcb_map_window(c, w);
  } else if (verb == "close") {
    xcb_destroy_window(c, w);
    // Only the name is dropped; presses already counted for that window stay in clicks.
    windows.erase(name);
  } else if (verb == "clicks") {
    // The sync comes first so that events the server sent before answering are in the queue, and
    // then they are counted. The return skips the trailing sync, which this one already did.
    sync();
    drain_events();
    std::cout << "clicks " << name << " " << clicks[w] << std::endl;
    return;
  }
  sync();
}

}  // namespace

int main() {
  int screen_no = 0;
  // A null display name means DISPLAY. screen_no receives the screen it names, and the loop below
  // steps the iterator to that screen.
  c = xcb_connect(nullptr, &screen_no);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "x_windows: no X server\n");
    return 1;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_no; ++i) xcb_screen_next(&it);
  screen = it.data;
  std::string pending;
  for (;;) {
    // Waits on standard input and the X connection together. This drains events while no command
    // is pending and notices a lost server.
    pollfd fds[2] = {{0, POLLIN, 0}, {xcb_get_file_descriptor(c), POLLIN, 0}};
    // A failed poll, such as one interrupted by a signal, is simply retried.
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) drain_events();
    if (xcb_connection_has_error(c)) return 1;
    if (!fds[0].revents) continue;
    char buf[4096];
    const ssize_t n = read(0, buf, sizeof buf);
    // End of input or a read error ends the program with status 0.
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    // Only complete lines are run; a partial line stays in pending until the rest is read. Empty
    // lines are skipped.
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!line.empty()) command(line);
    }
  }
  xcb_disconnect(c);
  return 0;
}
