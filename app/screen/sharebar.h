// The share bar: a small always-on-top window, centred 12 px below the top of the shared
// monitor, that shows the share's time, its viewers and a stop button while the user shares.
//
// Keeping the bar out of the shared picture has no X11 counterpart (the compositor is not
// ours to ask), so the bar is simply not excluded there.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "app/shell/app_handle.h"

namespace screen {

inline constexpr const char* kShareBarLabel = "sharebar";
inline constexpr int kShareBarWidth = 460;
inline constexpr int kShareBarHeight = 56;

// A monitor in physical pixels, with its scale factor (physical per logical pixel).
struct Monitor {
  int x = 0, y = 0, w = 0, h = 0;
  double scale = 1;
  bool primary = false;
};

// The bar's logical position: on the monitor whose top-left corner is `at` (physical), else on
// the primary one, else nowhere (the window manager places it).
std::optional<std::pair<double, double>> sharebar_position(const std::vector<Monitor>& monitors,
                                                           std::optional<std::pair<int, int>> at);

// The display's monitors (none without a display). Main thread only.
std::vector<Monitor> current_monitors();

// Opens the bar unless it is open already; a failure is logged ("barra de compartir: ...") and
// the share goes on without it.
void open_sharebar(const shell::AppHandle& app, std::optional<std::pair<int, int>> at);

}  // namespace screen
