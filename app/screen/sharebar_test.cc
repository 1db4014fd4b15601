/*
 * Checks where sharebar_position puts the bar: on the monitor whose top-left corner is given, else
 * on the primary monitor, else nowhere.
 */
#include "app/screen/sharebar.h"

#include <gtest/gtest.h>

namespace screen {
namespace {

TEST(ShareBarPosition, CentredTwelveBelowTheTopInLogicalPixels) {
  // At scale 1.25 the second monitor starts at logical x 1920 / 1.25 = 1536 and is 2048 wide, so
  // the bar's left edge is 1536 + (2048 - 460) / 2 = 2330 and its top is 0 / 1.25 + 12 = 12.
  const std::vector<Monitor> monitors = {{0, 0, 1920, 1080, 1, true}, {1920, 0, 2560, 1440, 1.25, false}};
  auto pos = sharebar_position(monitors, std::pair{1920, 0});
  ASSERT_TRUE(pos);
  EXPECT_DOUBLE_EQ(pos->first, 2330);
  EXPECT_DOUBLE_EQ(pos->second, 12);
}

TEST(ShareBarPosition, NoMatchTakesThePrimaryAndNoPrimaryNothing) {
  std::vector<Monitor> monitors = {{0, 0, 1600, 1000, 1, false}, {1600, 0, 1920, 1080, 1, true}};
  // (5, 5) is no monitor's corner, so the primary monitor at x 1600 (scale 1) is used.
  auto pos = sharebar_position(monitors, std::pair{5, 5});
  ASSERT_TRUE(pos);
  EXPECT_DOUBLE_EQ(pos->first, 1600 + (1920 - 460) / 2.0);
  EXPECT_TRUE(sharebar_position(monitors, std::nullopt));
  monitors[1].primary = false;
  EXPECT_FALSE(sharebar_position(monitors, std::pair{5, 5}));
  EXPECT_FALSE(sharebar_position({}, std::nullopt));
}

}  // namespace
}  // namespace screen
