// The back-end's user-interface texts: the tray, notifications, the share bar and the file
// dialogs look their texts up by language code and key.
//
// The table is empty for now, so every lookup gives nothing and each caller writes its own
// English text. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace commands {

// The text of `key` in `lang` (exact, case-sensitive), else in English, else nothing.
// Placeholders ("%1$s", "%1$d") come back untouched.
std::optional<std::string> translate(std::string_view lang, std::string_view key);

}  // namespace commands
