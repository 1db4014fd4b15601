/*
 * Checks error_code against a table of error chains, then the joined text and the errno wording.
 * Each table case builds a base::Error from its message and its list of causes and compares
 * error_code's answer with `want`, so a case states both the input chain and the expected code or
 * fallback text.
 */
#include "app/commands/error_code.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

struct CodeCase {
  std::string message;
  std::vector<std::string> causes;
  std::string want;
};

class ErrorCodeTest : public ::testing::TestWithParam<CodeCase> {};

TEST_P(ErrorCodeTest, FirstCodeOfTheWholeTextOrTheText) {
  const CodeCase& c = GetParam();
  // The chain is built innermost first: causes[0] is the message's direct cause.
  std::optional<base::Error> chain;
  // Walking backwards wraps each error around the chain built so far; for {"ctx", "el ancla está
  // offline"} the searched text becomes "sin código: ctx: el ancla está offline".
  for (auto it = c.causes.rbegin(); it != c.causes.rend(); ++it) {
    base::Error e(*it);
    chain = chain ? std::move(e).with_cause(*chain) : std::move(e);
  }
  base::Error top(c.message);
  if (chain) top = std::move(top).with_cause(*chain);
  EXPECT_EQ(lib::error_code(top), c.want);
}

// The rows cover the admin phrase found only in a cause, the longest anchor_old form winning, two
// codes present at once, case mattering ("Offline" is no code), and the whole text as the
// fallback.
INSTANTIATE_TEST_SUITE_P(Table, ErrorCodeTest, ::testing::Values(
    CodeCase{"falló", {"solo un admin puede"}, "not_admin"},
    CodeCase{"solo un admin puede hacer esto, offline", {}, "not_admin"},
    CodeCase{"x anchor_old_persons y", {}, "anchor_old_persons"},
    CodeCase{"x anchor_old_rename", {}, "anchor_old_rename"},
    CodeCase{"a anchor_old", {}, "anchor_old"},
    CodeCase{"offline y timeout", {}, "offline"},
    CodeCase{"sin código", {"ctx", "el ancla está offline"}, "offline"},
    CodeCase{"Offline", {}, "Offline"},
    CodeCase{"no se pudo leer", {"el archivo"}, "no se pudo leer: el archivo"},
    CodeCase{"", {}, ""}));

TEST(ErrorCode, TextJoinsCausesWithoutPositions) {
  base::Error e = base::Error("leer").with_position({2, 3}).with_cause(base::Error("marco"));
  // The position given to "leer" must not appear in the joined text.
  EXPECT_EQ(lib::error_text(e), "leer: marco");
}

TEST(SystemErrorText, StrerrorAndTheNumber) {
  // The expected wording is the English message for ENOENT, whose number is 2 here.
  EXPECT_EQ(lib::system_error_text(ENOENT), "No such file or directory (os error 2)");
}

}  // namespace
