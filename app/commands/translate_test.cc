#include "app/commands/translate.h"

#include <gtest/gtest.h>

namespace {

using commands::translate;
using commands::translate_in;

commands::Translations injected() {
  commands::Translations t;
  t.emplace("en", *json::Value::from_str(R"({"tray_quit":"Quit","call_missed_plain":"Missed call","n":"x"})"));
  t.emplace("es-ES", *json::Value::from_str(R"({"tray_quit":"Salir"})"));
  t.emplace("de", *json::Value::from_str(R"({"call_missed_plain":"Verpasster Anruf","n":5})"));
  t.emplace("fr", json::Value());  // a file that did not parse
  return t;
}

TEST(Translate, LanguageThenEnglish) {
  const auto t = injected();
  EXPECT_EQ(translate_in(t, "es-ES", "tray_quit"), "Salir");
  EXPECT_EQ(translate_in(t, "de", "call_missed_plain"), "Verpasster Anruf");
  EXPECT_EQ(translate_in(t, "de", "tray_quit"), "Quit");  // a key the language lacks
  EXPECT_EQ(translate_in(t, "fr", "tray_quit"), "Quit");  // a null table
  EXPECT_EQ(translate_in(t, "ES-es", "tray_quit"), "Quit");
  // A member that is no text gives nothing, without falling back.
  EXPECT_EQ(translate_in(t, "de", "n"), std::nullopt);
  EXPECT_EQ(translate_in(t, "en", "no_such_key"), std::nullopt);
}

TEST(Translate, EmbeddedEnglish) {
  EXPECT_EQ(translate("pt", "tray_quit"), "Quit");
  EXPECT_EQ(translate("EN", "tray_quit"), "Quit");
  EXPECT_EQ(translate("", "tray_unread"), "%1$d unread");
  EXPECT_EQ(translate("en", "no_such_key"), std::nullopt);
  // Every language has its row; those without a file yet are null.
  EXPECT_EQ(commands::translations().size(), commands::kLanguages.size());
  EXPECT_TRUE(commands::translations().at("en").is_object());
}

}  // namespace
