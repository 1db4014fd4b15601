// The diagnostic text keeps log lines short: long texts and long lists are cut.
#include "base/json/diag.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/kind.h"

namespace json {
namespace {

std::string diag_of_text(const std::string& s) {
  Diag d;
  d.text(s);
  return d.str();
}

TEST(DiagTest, TextsUpTo64BytesShowWhole) {
  const std::string s64(64, 'a');
  EXPECT_EQ(diag_of_text(s64), "\"" + s64 + "\"");
}

TEST(DiagTest, LongerTextsShowTheirFirst48BytesAndLength) {
  EXPECT_EQ(diag_of_text(std::string(65, 'a')), "\"" + std::string(48, 'a') + "…\" (65 bytes)");
  // "é" is two bytes: one that would straddle byte 48 is left out whole.
  const std::string s = std::string(47, 'a') + "é" + std::string(20, 'b');
  EXPECT_EQ(diag_of_text(s), "\"" + std::string(47, 'a') + "…\" (69 bytes)");
  // Escapes are counted in the text's own bytes, not in the shown form.
  const std::string q = std::string(70, '"');
  std::string shown;
  for (int i = 0; i < 48; ++i) shown += "\\\"";
  EXPECT_EQ(diag_of_text(q), "\"" + shown + "…\" (70 bytes)");
}

TEST(DiagTest, ListsLongerThan16ShowTheirFirst16AndCount) {
  std::vector<int> sixteen(16, 1);
  Diag a;
  Kind<std::vector<int>>::diag(a, sixteen);
  EXPECT_EQ(a.str(), "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1]");

  std::vector<std::vector<int>> nested(20, std::vector<int>{7, 8});
  nested[0] = std::vector<int>(17, 0);
  Diag b;
  Kind<std::vector<std::vector<int>>>::diag(b, nested);
  std::string want = "[[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, … (17 items)]";
  for (int i = 1; i < 16; ++i) want += ", [7, 8]";
  want += ", … (20 items)]";
  EXPECT_EQ(b.str(), want);
}

}  // namespace
}  // namespace json
