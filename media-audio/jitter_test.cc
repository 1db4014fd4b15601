#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "media-audio/jitter.h"

namespace media_audio {
namespace {

constexpr std::uint64_t kA = 1'700'000'000'000'000;  // a wall-clock arrival time
constexpr std::uint64_t kN = 5000;                   // a frame number of the sender's timeline

// One step of a script against a fresh buffer. Packets carry one byte, their tag, so a playout
// shows which packet it came from. Times are offsets from kA; packet times are frame × 20000.
struct Step {
  enum Op { Push, PushTs, Pop, Stats, Queued } op;
  std::uint32_t seq = 0;
  std::uint64_t frame = 0;  // PushTs: the packet time itself
  std::int64_t at = 0;      // arrival (Push) or now (Pop), from kA
  Playout::Kind kind = Playout::Silence;
  int tag = -1;             // Pop: the first byte expected, -1 for none; Queued: the count
  double loss = 0;
};

Step push(std::uint32_t seq, std::uint64_t frame, std::int64_t at, int tag) {
  return {Step::Push, seq, frame, at, Playout::Silence, tag};
}
Step push_ts(std::uint64_t ts, std::int64_t at) { return {Step::PushTs, 1, ts, at}; }
Step pop(std::int64_t at, Playout::Kind kind, int tag = -1) {
  return {Step::Pop, 0, 0, at, kind, tag};
}
Step stats(double loss) { return {Step::Stats, 0, 0, 0, Playout::Silence, -1, loss}; }
Step queued(int n) { return {Step::Queued, 0, 0, 0, Playout::Silence, n}; }

// The frame N packet of each script arrives at kA (frame N + k at kA + 20000·k: equal transit),
// so it becomes due at kA + 30000 with the starting 40 ms target.
constexpr std::int64_t kDue = 30000;
constexpr std::int64_t kF = 20000;

struct Script {
  std::string name;
  std::vector<Step> steps;
};

std::vector<Step> lost_run() {
  std::vector<Step> s{push(1, kN, 0, 1), pop(kDue, Playout::Packet, 1)};
  for (int i = 1; i <= 15; ++i) {
    s.push_back(pop(kDue + i * kF, i <= 10 ? Playout::Conceal : Playout::Silence));
  }
  return s;
}

std::vector<Step> seq_range(int missing, int duplicates) {
  std::vector<Step> s;
  for (std::uint32_t seq = 100; seq <= 199; ++seq) {
    if (seq > 100 && seq <= 100u + unsigned(missing)) continue;
    s.push_back(push(seq, kN + seq, std::int64_t(seq) * kF, 0));
  }
  for (int i = 0; i < duplicates; ++i) s.push_back(push(150, kN + 150, 150 * kF, 0));
  return s;
}

class JitterScript : public ::testing::TestWithParam<Script> {};

TEST_P(JitterScript, Plays) {
  JitterBuffer jb;
  int i = 0;
  for (const Step& s : GetParam().steps) {
    SCOPED_TRACE("step " + std::to_string(i++));
    switch (s.op) {
      case Step::Push:
        jb.push(s.seq, s.frame * 20000, {std::uint8_t(s.tag)}, kA + s.at);
        break;
      case Step::PushTs:
        jb.push(s.seq, s.frame, {0}, kA + s.at);
        break;
      case Step::Pop: {
        Playout p = jb.pop(kA + s.at);
        EXPECT_EQ(p.kind, s.kind);
        if (s.tag >= 0) {
          ASSERT_EQ(p.bytes.size(), 1u);
          EXPECT_EQ(p.bytes[0], s.tag);
        }
        break;
      }
      case Step::Stats:
        EXPECT_NEAR(jb.take_stats().loss, s.loss, 1e-9);
        break;
      case Step::Queued:
        EXPECT_EQ(jb.queued(), std::size_t(s.tag));
        break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JitterScript,
    ::testing::Values(
        Script{"DueHalfAFrameBeforeItsSlot",
               {push(1, kN, 0, 7), pop(0, Playout::Silence), pop(kDue - 1, Playout::Silence),
                pop(kDue, Playout::Packet, 7)}},
        // Frame numbers: the nearest 20 ms slot; a second packet of one frame replaces it.
        Script{"FrameNumbers",
               {push_ts(0, 0), queued(1), push_ts(9999, 0), queued(1), push_ts(10000, 0),
                queued(2), push_ts(29999, 0), queued(2), push_ts(30000, 0), queued(3)}},
        Script{"GapFilledFromTheNextPacketsFec",
               {push(1, kN, 0, 1), push(2, kN + 2, 2 * kF, 3), pop(kDue, Playout::Packet, 1),
                pop(kDue + kF, Playout::Fec, 3), pop(kDue + 2 * kF, Playout::Packet, 3)}},
        Script{"TenConcealmentsThenSilence", lost_run()},
        Script{"FarBehindSkipsAMissingFrameAndPlaysTheNext",
               {push(1, kN, 0, 1), pop(kDue, Playout::Packet, 1), push(2, kN + 2, 2 * kF, 3),
                // pos = N + 3: the due frame N + 1 is 2 frames late and missing.
                pop(kDue + 3 * kF + kF / 2, Playout::Packet, 3)}},
        Script{"FarBehindPlaysAQueuedFrameUpTo3Late",
               {push(1, kN, 0, 1), push(2, kN + 1, kF, 2), pop(kDue, Playout::Packet, 1),
                pop(kDue + 3 * kF + kF / 2, Playout::Packet, 2)}},
        Script{"MoreThan3BehindDropsTheQueuedFrame",
               {push(1, kN, 0, 1), push(2, kN + 1, kF, 2), push(3, kN + 2, 2 * kF, 3),
                pop(kDue, Playout::Packet, 1), pop(kDue + 5 * kF, Playout::Packet, 3)}},
        Script{"AheadConcealsWithoutConsuming",
               {push(1, kN, 0, 1), push(2, kN + 1, kF, 2), pop(kDue, Playout::Packet, 1),
                // Still at the same position: frame N + 1 is not due.
                pop(kDue, Playout::Conceal), pop(kDue + kF, Playout::Packet, 2)}},
        // 4294967294, then 0 with 4294967295 lost: 0 is newer, so the interval spans three.
        Script{"SequenceWrapIsNewer",
               {push(4294967294u, kN, 0, 0), push(0, kN + 2, 2 * kF, 0), stats(1.0 / 3.0)}},
        Script{"LossOfAnInterval", [] {
                 auto s = seq_range(5, 0);
                 s.push_back(stats(0.05));
                 return s;
               }()},
        Script{"MoreReceivedThanExpectedIsNoLoss", [] {
                 auto s = seq_range(0, 3);
                 s.push_back(stats(0.0));
                 return s;
               }()},
        Script{"AnIntervalExpectsWhatFollowsTheLastSeen",
               {push(1, kN, 0, 0), push(2, kN + 1, kF, 0), stats(0.0), stats(0.0),
                push(5, kN + 4, 4 * kF, 0), stats(2.0 / 3.0)}},
        // Late, and not newer: dropped, but counted (loss 0 over seq 1..2).
        Script{"LatePacketDroppedButCounted",
               {push(2, kN, 0, 1), pop(kDue, Playout::Packet, 1), push(1, kN - 1, kF, 9),
                pop(kDue + kF, Playout::Conceal), stats(0.0)}},
        Script{"SenderRestartResets",
               {push(1, kN, 0, 1), pop(kDue, Playout::Packet, 1),
                push(2, 0, 10 * kF, 2),  // time back by N frames, newer sequence
                pop(10 * kF + kDue - 1, Playout::Silence), pop(10 * kF + kDue, Playout::Packet, 2)}},
        Script{"OldReorderedPacketFarBehindIsLate",
               {push(5, kN, 0, 1), pop(kDue, Playout::Packet, 1), push(4, 0, kF, 2),
                pop(kDue + kF, Playout::Conceal), pop(kF + kDue, Playout::Conceal)}},
        Script{"JumpAheadResets",
               {push(1, kN, 0, 1), pop(kDue, Playout::Packet, 1), push(2, kN + 200, kF, 2),
                pop(kF + kDue, Playout::Packet, 2)}}),
    [](const auto& info) { return info.param.name; });

TEST(JitterBuffer, OnePacketKeepsTheStartingTarget) {
  JitterBuffer jb;
  jb.push(1, 20000, {0}, kA);
  EXPECT_EQ(jb.base(), std::int64_t(kA - 20000));
  EXPECT_EQ(jb.p95(), 0);
  EXPECT_EQ(jb.target(), 40000);
}

TEST(JitterBuffer, LatePacketStillMovesTheDelay) {
  JitterBuffer jb;
  jb.push(2, kN * 20000, {0}, kA);
  jb.pop(kA + kDue);
  jb.push(1, (kN - 1) * 20000, {0}, kA + 3 * kF);  // transit 80 ms above the first
  EXPECT_EQ(jb.p95(), 80000);
  EXPECT_EQ(jb.target(), 100000);
  EXPECT_EQ(jb.queued(), 0u);
}

TEST(JitterBuffer, TargetRisesAtOnceAndFallsByOnePercent) {
  JitterBuffer jb;
  jb.push(1, 0, {0}, kA);
  jb.push(2, 20000, {0}, kA + 20000 + 100000);  // p95 100 ms: candidate 120 ms
  EXPECT_EQ(jb.target(), 120000);
  // A window dominated by steady packets brings p95 back to 0: candidate 40 ms.
  for (std::uint32_t i = 3; i < 200; ++i) jb.push(i, i * 20000, {0}, kA + i * 20000);
  EXPECT_LT(jb.target(), 120000);
  EXPECT_GT(jb.target(), 40000);
  const double before = jb.target();
  jb.push(200, 200 * 20000, {0}, kA + 200 * 20000);
  EXPECT_NEAR(jb.target(), before - 0.01 * (before - 40000), 1e-6);
}

TEST(JitterBuffer, KeepsAtMost100Packets) {
  JitterBuffer jb;
  for (std::uint32_t i = 0; i < 130; ++i) {
    jb.push(i, i * 20000, {std::uint8_t(i)}, kA + i * 20000);
  }
  EXPECT_EQ(jb.queued(), 100u);
  // The 30 oldest went: when frame 29 would be due, the first to play is 30.
  Playout p = jb.pop(kA + 31 * 20000 + 10000);
  EXPECT_EQ(p.kind, Playout::Packet);
  ASSERT_EQ(p.bytes.size(), 1u);
  EXPECT_EQ(p.bytes[0], 30);
}

// A minute of a lossy, jittery link: 20 ms packets, 10 % lost, 0–60 ms of uniform delay,
// one pop every 20 ms.
TEST(JitterBuffer, LossyTrace) {
  std::mt19937 rng(44);
  std::uniform_real_distribution<double> jitter(0.0, 60000.0);
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  const std::uint64_t send0 = 5'000'000;  // the sender's clock
  const std::uint64_t wall0 = kA;         // the receiver's clock at the first send
  constexpr int kFrames = 3000;           // 60 s

  struct Arrival {
    std::uint64_t at;
    std::uint32_t seq;
  };
  std::vector<Arrival> arrivals;
  for (int i = 0; i < kFrames; ++i) {
    if (coin(rng) < 0.10) continue;
    arrivals.push_back({wall0 + std::uint64_t(i) * 20000 + 5000 + std::uint64_t(jitter(rng)),
                        std::uint32_t(i)});
  }
  std::sort(arrivals.begin(), arrivals.end(),
            [](const Arrival& a, const Arrival& b) { return a.at < b.at; });

  JitterBuffer jb;
  std::size_t next_arrival = 0, good = 0, counted = 0;
  std::vector<double> losses;
  double target_at_10s = 0;
  for (int k = 0; k < kFrames; ++k) {
    const std::uint64_t now = wall0 + std::uint64_t(k) * 20000;
    while (next_arrival < arrivals.size() && arrivals[next_arrival].at <= now) {
      const std::uint32_t seq = arrivals[next_arrival].seq;
      jb.push(seq, send0 + std::uint64_t(seq) * 20000, {0}, arrivals[next_arrival].at);
      ++next_arrival;
    }
    const Playout p = jb.pop(now);
    if (k >= 50) {
      ++counted;
      if (p.kind == Playout::Packet || p.kind == Playout::Fec) ++good;
    }
    if (k == 500) target_at_10s = jb.target();
    if (k > 0 && k % 100 == 0) losses.push_back(jb.take_stats().loss);
  }
  EXPECT_GE(double(good) / double(counted), 0.88);
  EXPECT_GE(target_at_10s, 72000);
  EXPECT_LE(target_at_10s, 85000);
  double mean = 0;
  for (double l : losses) mean += l;
  mean /= double(losses.size());
  EXPECT_NEAR(mean, 0.10, 0.02);
  RecordProperty("good_fraction", std::to_string(double(good) / double(counted)));
  RecordProperty("target_at_10s_us", std::to_string(target_at_10s));
  RecordProperty("mean_loss", std::to_string(mean));
}

}  // namespace
}  // namespace media_audio
