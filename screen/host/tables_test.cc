// The pure parts of the host: the bitrate step, its announcement, the texts of the log lines.
#include <gtest/gtest.h>

#include <vector>

#include "screen/host/departure.h"
#include "screen/host/fanout.h"

namespace screen::host {
namespace {

using namespace std::chrono_literals;

TEST(HostBitrateStep, Table) {
  // Good ticks from 3000: two holds, then +15 % a tick up to the ceiling.
  std::vector<std::uint32_t> seen;
  BitrateStep s{3000, 0};
  for (int i = 0; i < 12; ++i) {
    // The arguments are no drops, a round trip equal to the best one, an empty queue, and 250 and
    // 8000 as floor and ceiling.
    s = next_bitrate(s.kbps, s.good_ticks, 0, 1000, 1000, 0, 250, 8000);
    seen.push_back(s.kbps);
  }
  // Raises truncate: 3450 × 1.15 = 3967.5 gives 3967, and 7976 × 1.15 = 9172.4 is capped at 8000.
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{3000, 3000, 3450, 3967, 4562, 5246, 6032, 6936, 7976,
                                               8000, 8000, 8000}));
  struct Case {
    const char* what;
    std::uint32_t drops;
    std::uint64_t rtt, min_rtt;
    std::size_t queued;
    std::uint32_t kbps;
    BitrateStep want;
  };
  // A bad tick cuts by 30 %, 3000 to 2100, and resets the good ticks; the bound is 2 × 1000 +
  // 40000 = 42000, so round trips are in microseconds.
  const Case cases[] = {
      {"a drop", 1, 1000, 1000, 0, 3000, {2100, 0}},
      {"round trip past twice the best plus 40 ms", 0, 42001, 1000, 0, 3000, {2100, 0}},
      {"round trip at the bound", 0, 42000, 1000, 0, 3000, {3450, 6}},
      {"two frames queued", 0, 1000, 1000, 2, 3000, {2100, 0}},
      {"the floor", 1, 1000, 1000, 0, 300, {250, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_bitrate(c.kbps, 5, c.drops, c.rtt, c.min_rtt, c.queued, 250, 8000), c.want) << c.what;
  }
  // At the uint32 maximum, a raise must not wrap around.
  EXPECT_EQ(next_bitrate(4294967295u, 5, 0, 1, 1, 0, 0, 4294967295u).kbps, 4294967295u);
  // A change of 100 from 2600 is not announced but one of 300 is, and any value is announced
  // against 0.
  EXPECT_EQ(announce(2500, 2600), std::nullopt);
  EXPECT_EQ(announce(2300, 2600), 2300u);
  EXPECT_EQ(announce(5, 0), 5u);
}

TEST(HostTexts, ShortFormsAndDurations) {
  // Under a minute the seconds keep a tenth; past it, the seconds are padded to two digits.
  EXPECT_EQ(format_duration(7500ms), "7.5s");
  EXPECT_EQ(format_duration(125s), "2m05s");
  EXPECT_EQ(format_duration(3725s), "1h02m05s");
  const std::pair<std::string, std::string> people[] = {
      {"Ana", "Ana"}, {"Ana Pérez", "Ana…"}, {"Maximiliano", "Maximi…"}, {"   ", "?"},
      {"  José\u00a0Luis", "José…"}, {"Ángela", "Ángela"}, {"", "?"}};
  for (const auto& [in, want] : people) EXPECT_EQ(short_person(in), want) << in;
  EXPECT_EQ(short_device(std::string(64, 'a')), "aaaaaaaa…");
  // Even a device shorter than 8 characters gets the ellipsis.
  EXPECT_EQ(short_device("abc"), "abc…");
}

}  // namespace
}  // namespace screen::host
