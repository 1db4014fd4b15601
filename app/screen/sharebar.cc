/*
 * Works out where the share bar goes and opens it as a small fixed-size utility window that stays
 * above others. sharebar_position takes the monitor list, built on the main thread by
 * current_monitors, and turns a monitor's physical corner into application pixels. open_sharebar
 * reads the language for the title, opens no second bar, and logs a failed window creation instead
 * of returning it.
 */
#include "app/screen/sharebar.h"

#include <cmath>

#include <gdk/gdk.h>

#include "app/lib/app_state.h"
#include "app/lib/platform.h"
#include "app/screen/share.h"
#include "base/log.h"

namespace screen {

// The monitor whose physical corner equals at is chosen. Otherwise the first primary monitor is
// chosen, and with neither there is no position, so the window system places the bar.
std::optional<std::pair<double, double>> sharebar_position(const std::vector<Monitor>& monitors,
                                                           std::optional<std::pair<int, int>> at) {
  const Monitor* chosen = nullptr;
  if (at) {
    for (const auto& m : monitors) {
      if (m.x == at->first && m.y == at->second) {
        chosen = &m;
        break;
      }
    }
  }
  if (chosen == nullptr) {
    for (const auto& m : monitors) {
      if (m.primary) {
        chosen = &m;
        break;
      }
    }
  }
  if (chosen == nullptr) return std::nullopt;
  // A scale of zero or less is treated as 1, so the division stays defined.
  const double s = chosen->scale > 0 ? chosen->scale : 1;
  // Centered across the monitor's width and 12 application pixels below its top. For example
  // x=3840, w=3840, scale 2 gives 1920 + (1920 − kShareBarWidth)/2, and y=0 gives 12.
  return std::pair{chosen->x / s + (chosen->w / s - kShareBarWidth) / 2, chosen->y / s + 12};
}

std::vector<Monitor> current_monitors() {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  // Without a display the list is empty, and the bar gets no position.
  if (display == nullptr) return out;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    const int s = gdk_monitor_get_scale_factor(m);
    // GDK gives application pixels; the helper names monitors by their physical corner.
    out.push_back(Monitor{g.x * s, g.y * s, g.width * s, g.height * s, double(s), m == primary});
  }
  // Without a primary monitor of its own (plain X servers) the first one is taken as it.
  if (primary == nullptr && !out.empty()) out.front().primary = true;
  return out;
}

void open_sharebar(const shell::AppHandle& app, std::optional<std::pair<int, int>> at) {
  if (app.window(kShareBarLabel)) return;
  std::string lang;
  if (auto state = app.state()) {
    lang = state->settings.with([](const commands::AppSettings& s) {
      return s.language.empty() ? lib::system_language() : s.language;
    });
  }
  std::vector<Monitor> monitors;
  // GDK is queried on the main thread; this call blocks until the list is filled.
  app.run_on_main_and_wait([&] { monitors = current_monitors(); });

  shell::WindowSpec spec;
  spec.label = kShareBarLabel;
  spec.title = share_bar_title(lang);
  spec.url = "vokra-ui://localhost/index.html#sharebar";
  spec.width = spec.min_width = spec.max_width = kShareBarWidth;
  spec.height = spec.min_height = spec.max_height = kShareBarHeight;
  spec.resizable = false;
  spec.decorated = false;
  spec.keep_above = true;
  spec.takes_focus = false;
  spec.utility = true;
  spec.visible = true;
  // Rounded to the nearest whole pixel.
  if (auto pos = sharebar_position(monitors, at)) {
    spec.position = std::pair{static_cast<int>(std::lround(pos->first)),
                              static_cast<int>(std::lround(pos->second))};
  }
  auto [window, error] = app.create_window(spec);
  // Failure is only logged; the share goes on without a bar.
  if (!window) {
    base::log::get("vokra_app_lib::screen")->warn("barra de compartir: {}", error);
    return;
  }
  window->set_size(kShareBarWidth, kShareBarHeight);
}

}  // namespace screen
