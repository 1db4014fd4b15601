/*
 * Parses the embedded translation files once into a map from language code to JSON value, and
 * looks a key up in the requested language and then in "en".
 */
#include "app/commands/translate.h"

#include <mutex>

namespace commands {

const Translations& translations() {
  static Translations table;
  static std::once_flag once;
  // call_once makes the first caller fill the shared table while any concurrent callers wait.
  // Later calls only read it.
  std::call_once(once, [] {
    for (const EmbeddedText& t : embedded_texts()) {
      json::Value parsed;
      if (t.present) {
        if (auto v = json::Value::from_str(t.json)) parsed = std::move(*v);
      }
      // An absent or unparsable file is stored as a default Value, so every embedded language
      // still gets a row. emplace keeps the first entry if a code repeats.
      table.emplace(std::string(t.lang), std::move(parsed));
    }
  });
  return table;
}

namespace {

// The member `key` of language `lang`'s object, or null when the language or the key is not
// there.
const json::Value* member(const Translations& table, std::string_view lang, std::string_view key) {
  auto it = table.find(lang);
  if (it == table.end() || !it->second.is_object()) return nullptr;
  return it->second.find(key);
}

std::optional<std::string> text_of(const json::Value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

}  // namespace

std::optional<std::string> translate_in(const Translations& table, std::string_view lang, std::string_view key) {
  // Falls back only when the member is missing. A present member that is not a string gives
  // nothing without consulting English, so ("de", "n") holding 5 returns nullopt.
  if (const json::Value* v = member(table, lang, key)) return text_of(v);
  return text_of(member(table, "en", key));
}

std::optional<std::string> translate(std::string_view lang, std::string_view key) {
  return translate_in(translations(), lang, key);
}

}  // namespace commands
