// boot's reads of the environment, on tables of variables: the self-test members only with a
// data folder of one's own and an exact script name, the layout probe only for exactly "1", and
// the language from the settings before the locale variables.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "app/commands/bodies.h"

namespace {

using Members = std::array<std::optional<std::string>, 6>;  // e2e_spaces .. e2e_qr

// One row of the table. Rows that stop early keep the defaults (probe and e2e false, every member
// absent), which is the expected result when nothing should be set.
struct Case {
  const char* what;
  std::map<std::string, std::string, std::less<>> env;
  std::string settings_language;
  std::string lang;
  bool probe = false;
  bool e2e = false;
  Members members;
};

// Slot i follows the order compared below: 0 spaces, 1 v038, 2 screen, 3 call, 4 invite, 5 qr. For
// example, only(5, "a b") expects e2e_qr to hold "a b" and all the others to be absent.
Members only(std::size_t i, std::string text) {
  Members m;
  m[i] = std::move(text);
  return m;
}

// Cases to note: "adjuntos" sets the e2e flag but no member. Arguments that are not valid UTF-8
// give the empty text. Locales lose their encoding and swap "_" for "-", so "es_MX.UTF-8" becomes
// "es-MX".
TEST(BootEnvironment, TableOfVariables) {
  const Case cases[] = {
      {"no data folder: nothing, whatever VOKRA_E2E holds",
       {{"VOKRA_E2E", "espacios"}, {"VOKRA_E2E_ARGS", "x"}, {"VOKRA_LAYOUT_PROBE", "1"}}, "", "en"},
      {"no data folder, adjuntos", {{"VOKRA_E2E", "adjuntos"}}, "", "en"},
      {"espacios without VOKRA_E2E_ARGS: the empty text",
       {{"VOKRA_DATA", "/d"}, {"VOKRA_E2E", "espacios"}}, "", "en", false, false, only(0, "")},
      {"an empty VOKRA_DATA is set", {{"VOKRA_DATA", ""}, {"VOKRA_E2E", "adjuntos"}}, "", "en", false, true},
      {"qrtodas with its arguments",
       {{"VOKRA_DATA", "/d"}, {"VOKRA_E2E", "qrtodas"}, {"VOKRA_E2E_ARGS", "a b"}}, "", "en", false, false,
       only(5, "a b")},
      {"arguments that are no text",
       {{"VOKRA_DATA", "/d"}, {"VOKRA_E2E", "llamada"}, {"VOKRA_E2E_ARGS", "\xff\xfe"}}, "", "en", false, false,
       only(3, "")},
      {"v038", {{"VOKRA_DATA", "/d"}, {"VOKRA_E2E", "v038"}}, "", "en", false, false,
       only(1, "")},
      {"pantalla", {{"VOKRA_DATA", "/d"}, {"VOKRA_E2E", "pantalla"}}, "", "en", false, false, only(2, "")},
      {"invitar", {{"VOKRA_DATA", "/d"}, {"VOKRA_E2E", "invitar"}}, "", "en", false, false, only(4, "")},
      {"names match exactly", {{"VOKRA_DATA", "/d"}, {"VOKRA_E2E", "Espacios"}}, "", "en"},
      {"names match exactly (space)", {{"VOKRA_DATA", "/d"}, {"VOKRA_E2E", " adjuntos"}}, "", "en"},
      {"probe 1", {{"VOKRA_DATA", "/d"}, {"VOKRA_LAYOUT_PROBE", "1"}}, "", "en", true},
      {"probe with spaces", {{"VOKRA_DATA", "/d"}, {"VOKRA_LAYOUT_PROBE", " 1 "}}, "", "en"},
      {"probe true", {{"VOKRA_DATA", "/d"}, {"VOKRA_LAYOUT_PROBE", "true"}}, "", "en"},
      {"LANG", {{"LANG", "de_DE.UTF-8"}}, "", "de"},
      {"LC_ALL before LANG", {{"LC_ALL", "es_MX.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, "", "es-MX"},
      {"an empty LC_ALL is skipped", {{"LC_ALL", ""}, {"LC_MESSAGES", "pt_BR"}, {"LANG", "de_DE"}}, "", "pt-BR"},
      {"the settings' language first", {{"LANG", "de_DE.UTF-8"}}, "fr", "fr"},
      {"the settings' language unchecked", {}, "xx", "xx"},
  };
  // Each case gets a fresh BootView, so no member set by one case can leak into the next.
  for (const auto& c : cases) {
    views::BootView b;
    b.settings.language = c.settings_language;
    // MapEnv answers from the case's map alone, so the process's real variables never reach the
    // result.
    commands::fill_boot_environment(b, commands::MapEnv(c.env));
    EXPECT_EQ(b.lang, c.lang) << c.what;
    EXPECT_EQ(b.probe, c.probe) << c.what;
    EXPECT_EQ(b.e2e, c.e2e) << c.what;
    // Comparing all six members as one array checks that exactly one slot, or none, is set.
    EXPECT_EQ((Members{b.e2e_spaces, b.e2e_v038, b.e2e_screen, b.e2e_call, b.e2e_invite, b.e2e_qr}), c.members)
        << c.what;
  }
}

}  // namespace
