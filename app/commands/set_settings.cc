#include "app/commands/set_settings.h"

#include "app/lib/app_state.h"
#include "app/lib/desktop_entry.h"
#include "app/lib/tray.h"

namespace commands {

std::expected<void, SettingsRefused> set_settings(lib::AppState& state, const shell::AppHandle& app,
                                                  const json::Value& s) {
  auto decoded = settings_from_value(s);
  if (!decoded) return std::unexpected(SettingsRefused{SettingsRefused::Kind::argument, decoded.error().display()});
  AppSettings next = std::move(*decoded);
  const AppSettings old = state.settings.get();
  // The system tool runs without the lock held.
  if (next.autostart != old.autostart) {
    if (auto changed = lib::set_autostart(next.autostart); !changed) {
      return std::unexpected(SettingsRefused{SettingsRefused::Kind::autostart, changed.error().display()});
    }
  }
  state.settings.with([&](AppSettings& live) {
    // The picker's own member, as it is now: a pick since the copy above is kept.
    next.last_attach_dir = live.last_attach_dir;
    (void)save_settings(state.data_dir, next);
    live = next;
  });
  if (next.language != old.language && lib::tray_exists()) {
    app.run_on_main_and_wait([] { lib::set_tray_text(lib::kTrayTitle); });
  }
  return {};
}

}  // namespace commands
