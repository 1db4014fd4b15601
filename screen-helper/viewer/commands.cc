/*
 * Turns command payloads from the controlling side into JSON values and applies them to a
 * ViewerApp, changing its connection state, clock offset, title, window focus or exit flag.
 * read_command parses the bytes. apply_command ignores anything that is not an object with a
 * string "ev", and unknown event names change nothing. after_frame gives the state that a decoded
 * frame leads to, and the constructor stamps its timing fields from the injected clock. The
 * remaining helpers hold the double-click window and the first window size.
 */
#include "screen-helper/viewer/window.h"

#include <algorithm>
#include <limits>

namespace viewer {

using namespace std::chrono_literals;

std::optional<json::Value> read_command(std::span<const std::uint8_t> payload) {
  auto value = json::Value::from_slice(payload);
  // Any parse failure becomes nullopt, with no detail kept.
  if (!value) return std::nullopt;
  return std::move(*value);
}

// An empty Now callback is replaced by Clock::now, so tests can inject a fake clock.
ViewerApp::ViewerApp(entry::ViewOptions o, std::shared_ptr<DecodeShared> s, Now n)
    : options(std::move(o)), shared(std::move(s)), now(n ? std::move(n) : [] {
        return Clock::now();
      }) {
  title = options.title;
  start_fullscreen = options.fullscreen;
  // All three stamps start at construction, so the toolbar is wanted from the start and the first
  // report waits a full second.
  started_at = now();
  bar_wanted_at = now();
  last_report_at = now();
}

ViewerApp::~ViewerApp() {
  // Runs the stored release callback, if one was set.
  if (release_window) release_window();
}

ViewerState after_frame(ViewerState s) {
  // A frame moves only Connecting or Lost to Live, so a late frame never ends a pause or revives
  // an ended share.
  return s == ViewerState::Connecting || s == ViewerState::Lost ? ViewerState::Live : s;
}

void apply_command(ViewerApp& app, const json::Value& command) {
  if (!command.is_object()) return;
  const json::Value* ev = command.find("ev");
  if (!ev || !ev->is_string()) return;
  const std::string_view name = ev->as_string();
  if (name == "live") {
    app.state = ViewerState::Live;
  } else if (name == "paused") {
    const json::Value* on = command.find("on");
    // Only a literal true pauses; a missing key, false, 1 or "true" all give Live.
    app.state = on && on->is_bool() && on->as_bool() ? ViewerState::Paused : ViewerState::Live;
  } else if (name == "lost") {
    app.state = ViewerState::Lost;
  } else if (name == "ended") {
    app.state = ViewerState::Ended;
  } else if (name == "clock") {
    const json::Value* off = command.find("offset_us");
    // Every clock command first clears the offset, so an absent or unusable offset_us leaves it
    // unknown instead of keeping the old one.
    app.clock_offset_us.reset();
    if (off && off->is_number()) {
      const json::Number& n = off->as_number();
      // Integers are taken as i64, or as u64 up to INT64_MAX; fractions, exponents and larger
      // values leave it unset.
      if (n.is_i64()) {
        app.clock_offset_us = n.i64();
      } else if (n.is_u64() &&
                 n.u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        app.clock_offset_us = static_cast<std::int64_t>(n.u64());
      }
    }
  } else if (name == "title") {
    if (const json::Value* t = command.find("title"); t && t->is_string()) app.title = t->as_string();
  } else if (name == "focus") {
    // Focus does nothing until a window exists.
    if (app.window) SDL_RaiseWindow(app.window);
  } else if (name == "close") {
    app.leave = true;
  }
}

bool is_double_click(Clock::duration elapsed) {
  // The second press must come 0 to just under 0.4 s after the first; exactly 400 ms or a negative
  // gap is not a double click.
  return elapsed >= Clock::duration::zero() && elapsed <= 399'999'999ns;
}

// Takes 70% of the display in points (pixels over scale), at least 800 by 480; 1920x1080 at scale
// 2 gives 672x378, raised to 800x480.
std::pair<double, double> initial_size(int w, int h, float scale) {
  return {std::max(w / static_cast<double>(scale) * 0.7, 800.0),
          std::max(h / static_cast<double>(scale) * 0.7, 480.0)};
}

}  // namespace viewer
