/*
 * Looks up a picker dialog text by key in the user's language under the settings lock, falling
 * back to the given text.
 */
#include "app/pickers/dialog_text.h"

#include "app/commands/translate.h"
#include "app/lib/platform.h"

namespace pickers {

std::string translate(lib::AppState& state, std::string_view key, std::string_view fallback) {
  return state.settings.with([&](const commands::AppSettings& s) {
    const std::string lang = s.language.empty() ? lib::system_language() : s.language;
    return commands::translate(lang, key).value_or(std::string(fallback));
  });
}

}  // namespace pickers
