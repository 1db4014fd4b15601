/*
 * Checks base::parse_skew against a table in which anything but one optional sign followed by
 * decimal digits within the int64 range yields 0. Also checks that base::now_ms, once
 * store::test_skew_ms() is subtracted, falls between two wall-clock millisecond readings.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace {

struct SkewCase {
  const char* env;
  std::int64_t want;
};

class SkewTest : public ::testing::TestWithParam<SkewCase> {};

TEST_P(SkewTest, ParsesOrFallsBackToZero) {
  // Streaming the quoted input names the failing row, and the quotes make the empty and
  // space-padded cases visible.
  EXPECT_EQ(base::parse_skew(GetParam().env), GetParam().want) << '"' << GetParam().env << '"';
}

// Both int64 extremes parse exactly, while a value one past either extreme gives 0 rather than a
// clamped value.
INSTANTIATE_TEST_SUITE_P(
    Table, SkewTest,
    ::testing::Values(SkewCase{"-1500", -1500}, SkewCase{"+20", 20}, SkewCase{"0", 0},
                      SkewCase{"007", 7}, SkewCase{" 1", 0}, SkewCase{"1 ", 0},
                      SkewCase{"12ms", 0}, SkewCase{"-", 0}, SkewCase{"+", 0}, SkewCase{"", 0},
                      SkewCase{"+-1", 0}, SkewCase{"-+1", 0}, SkewCase{"--1", 0},
                      SkewCase{"1e3", 0}, SkewCase{"9223372036854775807",
                                                   std::numeric_limits<std::int64_t>::max()},
                      SkewCase{"9223372036854775808", 0},
                      SkewCase{"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
                      SkewCase{"-9223372036854775809", 0}, SkewCase{"\xff", 0}));

TEST(NowMs, IsTheWallClockInMilliseconds) {
  using namespace std::chrono;
  const std::int64_t before =
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const std::int64_t now = base::now_ms() - store::test_skew_ms();
  const std::int64_t after =
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
