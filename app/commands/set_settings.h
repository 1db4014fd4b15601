// set_settings: the front-end's whole settings record becomes the live one and app.json, and
// the two settings with effects outside the page apply as they change: the autostart entry,
// and the tray's tooltip ("Vokra" on a language change, until the next count).
//
// Members missing from the record take their defaults, not their live values. The attachment
// picker's last_attach_dir stays as it is live at the save. An autostart change that fails
// leaves everything as it was and answers the failure's text unchanged.
#pragma once

#include <expected>
#include <string>

#include "base/json/value.h"

namespace lib {
struct AppState;
}
namespace shell {
class AppHandle;
}

namespace commands {

struct SettingsRefused {
  enum class Kind { argument, autostart };
  Kind kind;
  // argument: the reader's reason; autostart: the answer's text.
  std::string text;
};

// Runs on the main thread, where synchronous commands run; the result's JSON is null.
std::expected<void, SettingsRefused> set_settings(lib::AppState& state, const shell::AppHandle& app,
                                                  const json::Value& s);

}  // namespace commands
