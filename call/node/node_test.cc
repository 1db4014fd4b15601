// The node's pure steps: rate adaptation, the rate announcement, the key-frame throttle, the
// duplicate rule and the own addresses.
#include <gtest/gtest.h>

#include "call/node/node.h"
#include "call/node/tasks.h"

namespace call::node {
namespace {

TEST(NextRateTest, GoodPassesRaiseFromTheThirdUpToTheMaximum) {
  const NodeConfig cfg = default_config("c", {});
  std::uint32_t kbps = 600, good = 0;
  std::vector<std::uint32_t> got;
  for (int i = 0; i < 10; ++i) {
    const RateStep s = next_rate(kbps, good, 0, 20000, 20000, 0, cfg);
    kbps = s.kbps;
    good = s.good_ticks;
    got.push_back(kbps);
  }
  EXPECT_EQ(got, (std::vector<std::uint32_t>{600, 600, 690, 793, 911, 1047, 1204, 1384, 1500, 1500}));
}

struct BadCase {
  const char* why;
  std::uint32_t kbps, drops;
  std::uint64_t rtt, min;
  std::size_t queued;
  std::uint32_t want;
};
class BadPassTest : public ::testing::TestWithParam<BadCase> {};
TEST_P(BadPassTest, LowersAndRestartsTheCount) {
  const auto& c = GetParam();
  const RateStep s = next_rate(c.kbps, 5, c.drops, c.rtt, c.min, c.queued, default_config("c", {}));
  EXPECT_EQ(s.kbps, c.want) << c.why;
  EXPECT_EQ(s.good_ticks, 0u) << c.why;
}
INSTANTIATE_TEST_SUITE_P(Table, BadPassTest, ::testing::Values(
    BadCase{"a drop", 600, 1, 20000, 20000, 0, 420},
    BadCase{"floor", 160, 1, 20000, 20000, 0, 150},
    BadCase{"rtt past twice the minimum and 60 ms", 600, 0, 100001, 20000, 0, 420},
    BadCase{"two frames waiting", 600, 0, 20000, 20000, 2, 420}));

TEST(NextRateTest, ZeroRttSamplesAsOneMicrosecond) {
  const RateStep s = next_rate(600, 0, 0, 0, UINT64_MAX, 0, default_config("c", {}));
  EXPECT_EQ(s.min_rtt_us, 1u);
  EXPECT_EQ(s.good_ticks, 1u);
  EXPECT_EQ(next_rate(600, 0, 0, 60002, 0 + 1, 0, default_config("c", {})).good_ticks, 1u);
}

TEST(AnnounceTest, OnlyAChangeOverEightPercent) {
  EXPECT_EQ(announce(640, 600), std::nullopt);
  EXPECT_EQ(announce(648, 600), std::nullopt);
  EXPECT_EQ(announce(660, 600), std::optional<std::uint32_t>(660));
  EXPECT_EQ(announce(540, 600), std::optional<std::uint32_t>(540));
}

TEST(AdaptRatesTest, NoPeersAnnouncesNothing) {
  NodeCore core;
  adapt_rates(core);
  EXPECT_FALSE(core.events->try_receive());
  EXPECT_EQ(core.rate_kbps, 600u);
}

std::vector<std::uint8_t> keys(NodeCore& core) {
  std::vector<std::uint8_t> out;
  while (auto e = core.events->try_receive()) out.push_back(std::get<KeyNeeded>(*e).track);
  return out;
}

TEST(WantKeyTest, OneRequestPerTrackSlotPerSpacing) {
  NodeCore core;
  const auto t0 = Clock::now();
  want_key(core, 0, t0);
  want_key(core, 0, t0 + 100ms);
  EXPECT_EQ(keys(core), std::vector<std::uint8_t>{0});
  want_key(core, 1, t0);
  want_key(core, 7, t0 + 10ms);  // shares track 1's slot
  EXPECT_EQ(keys(core), std::vector<std::uint8_t>{1});
  want_key(core, 0, t0 + 450ms);
  EXPECT_EQ(keys(core), std::vector<std::uint8_t>{0});
  want_key(core, 0, t0 - 1s);  // a clock earlier than the slot counts as within
  EXPECT_EQ(keys(core), std::vector<std::uint8_t>{});
}

struct DupCase {
  std::string own, dev;
  bool existing_outgoing, new_outgoing, keeps;
};
class KeepsExistingTest : public ::testing::TestWithParam<DupCase> {};
TEST_P(KeepsExistingTest, OnlyAConnectionOfTheSmallerIdAgainstOneOfTheLarger) {
  const auto& c = GetParam();
  EXPECT_EQ(keeps_existing(c.own, c.dev, c.existing_outgoing, c.new_outgoing), c.keeps);
}
// Own "a…" is the smaller id: its outgoing connections are the ones it keeps; seen from "b…",
// the same connection is the incoming one.
INSTANTIATE_TEST_SUITE_P(Table, KeepsExistingTest, ::testing::Values(
    DupCase{"aa", "bb", true, false, true},    // existing by the smaller, new by the larger
    DupCase{"aa", "bb", true, true, false},    // both by the smaller: the newer wins
    DupCase{"aa", "bb", false, true, false},   // existing by the larger, new by the smaller
    DupCase{"aa", "bb", false, false, false},  // both by the larger
    DupCase{"bb", "aa", false, true, true},    // the same pair seen from the larger id
    DupCase{"bb", "aa", true, false, false},
    DupCase{"a", "ab", true, false, true}));   // a prefix orders first

TEST(OwnAddrsTest, AnnouncedTextsGetTheBoundPortForAFinalZero) {
  EXPECT_EQ(own_addrs(std::vector<std::string>{"10.0.0.7:0", "10.0.0.8:4000", "0"}, 50312),
            (std::vector<std::string>{"10.0.0.7:50312", "10.0.0.8:4000", "0"}));
}

TEST(TokenTest, StrictPaddedBase64ComparedWhole) {
  const base::Bytes token(32, 0x41);
  const std::string right = base::base64_encode(token, base::Base64::standard);
  base::Bytes other = token;
  other.back() ^= 1;
  EXPECT_TRUE(token_matches(right, token));
  EXPECT_FALSE(token_matches(base::strip_trailing_eq(right), token));
  EXPECT_FALSE(token_matches(base::base64_encode(other, base::Base64::standard), token));
  EXPECT_FALSE(token_matches("", token));
  EXPECT_FALSE(token_matches("", {}));    // an empty call token matches nothing
  EXPECT_FALSE(token_matches("!!", {}));
}

}  // namespace
}  // namespace call::node
