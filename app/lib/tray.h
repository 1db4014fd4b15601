// The tray icon: a StatusNotifierItem on the session bus with its menu over dbusmenu, and its
// tooltip with the unread count of every open space.
//
// The icon is made once, by the setup hook on the main thread, and lives until the process
// ends. Without a StatusNotifierWatcher (and a host behind it) in the session there is no
// icon and the application runs on without it. A primary click (Activate) shows the main
// window; the menu offers "open" and "quit". The tooltip reads "Vokra" with nothing unread,
// else "Vokra — <n> unread"; muted channels do not count.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/shell/app_handle.h"
#include "base/result.h"

namespace lib {

struct AppState;

inline constexpr const char* kTrayTitle = "Vokra";
inline constexpr const char* kErrNoWatcher = "no hay StatusNotifierWatcher en la sesión; la app sigue sin él";

// Builds and registers the icon, which the process then keeps; the error says why not.
base::Result<void> build_tray(const shell::AppHandle& app);
bool tray_exists();

// "open" shows the main window, "quit" ends the application with 0 without asking; other ids
// nothing.
void on_tray_menu(const shell::AppHandle& app, std::string_view id);

struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave };
  enum class Button { left, right, middle };
  Kind kind = Kind::click;
  Button button = Button::left;
  bool released = true;
};
// A primary click, at its release, shows the main window; nothing else does anything.
void on_tray_icon(const shell::AppHandle& app, const TrayIconEvent& event);

// Sets the tooltip on the main loop; nothing without an icon.
void set_tray_tooltip(const shell::AppHandle& app, std::string text);
// The same, now, on the main thread.
void set_tray_text(const std::string& text);
// The icon's tooltip now ("" without an icon).
std::string tray_tooltip();

// "Vokra" for 0, else "Vokra — " and tray_unread of `lang` with the count.
std::string unread_tooltip(std::uint32_t count, std::string_view lang);
// The sum of the unread counts of the channels not muted, over the open spaces; a space whose
// channels cannot be read is skipped.
std::uint32_t count_unread(AppState& state);

// Recomputes the count and sets the tooltip, on the blocking pool. Calls coalesce: while one
// recompute waits to start no second is queued, and each starts after the latest call, so the
// last text counts everything.
void update_tray_unread(const std::shared_ptr<AppState>& state);
// The same, now, on the caller's thread. The settings are waited for at most 300 ms; past
// that the text stays ("bandeja: ajustes ocupados; no se cambia el texto").
void update_tray_unread_now(AppState& state);

}  // namespace lib

namespace tray_guard {

// build_tray behind the one-time check for a tray in the session, with every failure, thrown
// ones included, logged as "sin icono en la bandeja…". True when the icon exists afterwards.
bool create_tray(const shell::AppHandle& app);

}  // namespace tray_guard
