// The viewer's counts over scripted packet orders: what is damage and what is the host's own
// skipping or a key frame overtaking.
#include "tools/screen-peer/counts.h"

#include <gtest/gtest.h>

#include <vector>

#include "tools/screen-peer/peer.h"

namespace screen_peer {
namespace {

struct Sent {
  std::uint64_t seq;
  bool key = false;
  bool broken = false;
};

// The header has seq, time 0, the key flag and 640x360. The payload uses time 7, which
// payload_intact never reads: it compares only the sequence and the CRC.
screen::wire::Packet packet(const Sent& s) {
  screen::wire::Packet p{{s.seq, 0, s.key, 640, 360}, synthetic_payload(s.seq, 7, 100)};
  // Flipping a bit of the last filler byte leaves the sequence right but breaks the CRC, so only
  // the payload check catches it.
  if (s.broken) p.payload.back() ^= 1;
  return p;
}

struct CountCase {
  const char* name;
  std::vector<Sent> order;
  std::string line;
};

class CountsTest : public ::testing::TestWithParam<CountCase> {};

// A fresh Counts per case, and the whole line is compared, so packets, keys and the seq bounds are
// checked along with bad.
TEST_P(CountsTest, CountsTheBadOnes) {
  Counts c;
  for (const auto& s : GetParam().order) c.add(packet(s));
  EXPECT_EQ(c.line(), GetParam().line);
}

// In a_delta_after_a_hole, 5 after 2 leaves 3 and 4 missing, so bad is 2. In twice, the second 2
// finds no hole to fill and counts once as corrupt. Gaps before the first key frame are not
// tracked at all.
INSTANTIATE_TEST_SUITE_P(
    Orders, CountsTest,
    ::testing::Values(
        CountCase{"in_order", {{1, true}, {2}, {3}}, R"({"packets":3,"keys":1,"bad":0,"first_seq":1,"last_seq":3})"},
        CountCase{"gaps_before_the_first_key_do_not_count",
                  {{4}, {9}, {10, true}, {11}},
                  R"({"packets":4,"keys":1,"bad":0,"first_seq":4,"last_seq":11})"},
        CountCase{"a_delta_after_a_hole", {{1, true}, {2}, {5}}, R"({"packets":3,"keys":1,"bad":2,"first_seq":1,"last_seq":5})"},
        CountCase{"the_host_skips_to_a_key", {{1, true}, {2}, {6, true}, {7}},
                  R"({"packets":4,"keys":2,"bad":0,"first_seq":1,"last_seq":7})"},
        CountCase{"a_key_overtakes_deltas", {{1, true}, {2}, {5, true}, {3}, {4}, {6}},
                  R"({"packets":6,"keys":2,"bad":0,"first_seq":1,"last_seq":6})"},
        CountCase{"a_late_delta_fills_its_hole", {{1, true}, {3}, {2}}, R"({"packets":3,"keys":1,"bad":0,"first_seq":1,"last_seq":3})"},
        CountCase{"twice", {{1, true}, {2}, {2}}, R"({"packets":3,"keys":1,"bad":1,"first_seq":1,"last_seq":2})"},
        CountCase{"a_broken_payload", {{1, true, true}, {2}}, R"({"packets":2,"keys":1,"bad":1,"first_seq":1,"last_seq":2})"},
        CountCase{"holes_left_long_stay_bad", {{1, true}, {3}, {400}},
                  R"({"packets":3,"keys":1,"bad":397,"first_seq":1,"last_seq":400})"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace screen_peer
