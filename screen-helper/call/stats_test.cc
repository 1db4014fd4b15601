/*
 * Checks the exact text of both messages: levels rounded as floats, keys in byte order, null for
 * non-finite figures, and halves rounded away from zero, as when 12.25 becomes 12.3 and 0.0125
 * becomes 0.013.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "screen-helper/call/stats.h"

namespace call {
namespace {

TEST(CallStatsTest, LevelsAreRoundedAsFloatsInByteOrder) {
  EXPECT_EQ(levels_text({{0, 0.756f}, {3, 0.2f}}),
            R"({"t":"lvl","v":{"0":0.7599999904632568,"3":0.20000000298023224}})");
  EXPECT_EQ(levels_text({}), R"({"t":"lvl","v":{}})");
  // Peer 2's NAN must print as null, and "10" must come before "2" and "9".
  EXPECT_EQ(levels_text({{9, 1.0f}, {10, 0.0f}, {2, NAN}}),
            R"({"t":"lvl","v":{"10":0.0,"2":null,"9":1.0}})");
}

TEST(CallStatsTest, StatsEventRoundsHalvesAwayFromZero) {
  EXPECT_EQ(stats_event({}, {}).to_string(),
            R"({"audio":{"jitter_ms":{},"loss":{}},"enc":{"fps":0.0,"h":0,"kbps":0,"w":0},"ev":"stats"})");
  const auto event = stats_event({29.95, 580, 640, 360},
                                 {{9, {12.25, 0.0125}}, {10, {NAN, INFINITY}}});
  EXPECT_EQ(event.to_string(),
            R"({"audio":{"jitter_ms":{"10":null,"9":12.3},"loss":{"10":null,"9":0.013}},)"
            R"("enc":{"fps":30.0,"h":360,"kbps":580,"w":640},"ev":"stats"})");
}

}  // namespace
}  // namespace call
