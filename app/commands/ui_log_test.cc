/*
 * Table-driven cases for ui_log_line: empty text, lengths under, at and past 300, and two-byte
 * characters.
 */
#include "app/commands/ui_log.h"

#include <gtest/gtest.h>

#include <string>

namespace commands {
namespace {

struct LineCase {
  std::string msg;
  std::string want;
};

class UiLogLine : public ::testing::TestWithParam<LineCase> {};

// Each "é" is two bytes, so a cut that counted bytes would keep only 150 of them. The expected 300
// whole characters show that only lead bytes are counted.
TEST_P(UiLogLine, KeepsThe300FirstCharacters) { EXPECT_EQ(ui_log_line(GetParam().msg), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(Table, UiLogLine, ::testing::Values(
    LineCase{"E2E OK arranque", "ui: E2E OK arranque"},
    LineCase{"", "ui: "},
    LineCase{std::string(301, 'a'), "ui: " + std::string(300, 'a')},
    LineCase{std::string(300, 'a'), "ui: " + std::string(300, 'a')},
    // Two-byte characters: the 300th is kept whole, the 301st goes.
    LineCase{[] { std::string s; for (int i = 0; i < 301; ++i) s += "é"; return s; }(),
             "ui: " + [] { std::string s; for (int i = 0; i < 300; ++i) s += "é"; return s; }()}));

}  // namespace
}  // namespace commands
