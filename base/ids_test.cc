/*
 * Checks an id's length and alphabet, and that two consecutive ids differ.
 */
#include "base/ids.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(IdsTest, SixteenLowerHexDigitsAndFresh) {
  const std::string a = new_id();
  const std::string b = new_id();
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace base
