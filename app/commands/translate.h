// The back-end's user-interface texts: the tray, notifications, the share bar and the file
// dialogs look their texts up by language code and key, in the same translation files the
// front-end carries (app/ui/i18n/<code>.json, embedded at build time).
//
// The table is parsed once, on the first lookup; a language whose file is missing or does not
// parse is held as null and falls back to English. Thread-safe; lookups take no lock.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json/value.h"

namespace commands {

// The languages, in the order the table is filled.
inline constexpr std::array<std::string_view, 21> kLanguages{
    "en", "es-ES", "es-MX", "fr", "de", "it", "pt-BR", "pt-PT", "da", "nb", "sv",
    "pl", "ro", "ru", "tr", "hi", "ja", "ko", "vi", "zh-CN", "zh-TW"};

// One embedded translation file; `present` false when the build found no file.
struct EmbeddedText {
  std::string_view lang;
  std::string_view json;
  bool present;
};
std::span<const EmbeddedText> embedded_texts();

// Language code -> its parsed object (or null).
using Translations = std::map<std::string, json::Value, std::less<>>;

// The embedded table, parsed on first use.
const Translations& translations();

// The text of `key` in `lang` (exact, case-sensitive): a string member is the answer, any other
// member gives nothing; an unknown language, a null table or a missing key fall back to "en".
// Placeholders ("%1$s", "%1$d") come back untouched.
std::optional<std::string> translate(std::string_view lang, std::string_view key);
std::optional<std::string> translate_in(const Translations& table, std::string_view lang, std::string_view key);

}  // namespace commands
