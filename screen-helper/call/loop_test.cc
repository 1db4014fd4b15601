// Two call engines with test microphones joined by their voice packets: each hears the other's
// bursts (the beep probe on standard error), its packets are numbered and timed in 20 ms steps,
// its tile socket shows the peer's level, and under loss most bursts still come through while
// the statistics report about the loss that was made.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json/value.h"
#include "screen-helper/testing/media_loop.h"
#include "screen-helper/testing/ws_client.h"

namespace call {
namespace {

using namespace std::chrono_literals;
using helper_testing::MediaLoop;
using Clock = std::chrono::steady_clock;

const helper_testing::HelperProcess::Env kEnv = {{"VOKRA_SCREEN_VAAPI_DEVICE", "/nonexistent"},
                                                 {"VOKRA_CALL_PROBE", "1"}};
// Both engines run with fake media, no audio device and the camera off.
const std::vector<std::string> kArgs = {"call", "--fake", "--no-audio-device", "--cam", "off"};

std::vector<std::uint64_t> probe_times(const std::string& err) {
  // Only whole lines for peer 1 match; the captured number is the t_us value.
  static const std::regex kLine(R"(^PROBE \{"ev":"beep_heard","peer":1,"t_us":([0-9]+)\}$)");
  std::vector<std::uint64_t> out;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, kLine)) out.push_back(std::stoull(m[1].str()));
  }
  return out;
}

std::string ready_url(MediaLoop& loop, int side) {
  // Polls up to 400 times at 20 ms, about 8 s, for the first event carrying a ws field. An empty
  // string means the engine never announced itself.
  for (int i = 0; i < 400; ++i) {
    for (const auto& r : loop.events(side)) {
      auto v = json::Value::from_slice(r.payload);
      if (v && v->find("ws")) return std::string(v->find("ws")->as_string());
    }
    std::this_thread::sleep_for(20ms);
  }
  return "";
}

void start_sending(MediaLoop& loop) {
  for (int side : {0, 1}) {
    ASSERT_FALSE(ready_url(loop, side).empty());
    // Each side starts sending only after it has announced itself.
    ASSERT_TRUE(loop.command(side, R"({"cmd":"send","on":true})"));
  }
}

TEST(CallLoopTest, EachEngineHearsTheOthersBursts) {
  MediaLoop loop(kArgs, kEnv);
  start_sending(loop);
  helper_testing::WsClient client(ready_url(loop, 0));
  ASSERT_TRUE(client.connect());

  float loudest_peer = 0;
  // For 9.5 s the tile socket's "v" object is watched. Key "1" holds the level heard from peer 1,
  // and at least one value must reach 0.5.
  const auto until = Clock::now() + 9500ms;
  while (Clock::now() < until) {
    auto m = client.read(500ms);
    if (!m) continue;
    auto v = json::Value::from_str(m->text());
    if (!v || !v->find("v")) continue;
    if (const json::Value* peer = v->find("v")->find("1"); peer && peer->is_number()) {
      loudest_peer = std::max(loudest_peer, float(peer->as_number().as_double()));
    }
  }
  EXPECT_GE(loudest_peer, 0.5f);

  for (int side : {0, 1}) {
    const auto times = probe_times(loop.process(side).stderr_text());
    ASSERT_GE(times.size(), 4u) << loop.process(side).stderr_text();
    for (std::size_t i = 1; i < times.size(); ++i) {
      const auto step = static_cast<std::int64_t>(times[i] - times[i - 1]);
      // Successive beeps are heard 2 s apart, give or take 100 ms.
      EXPECT_NEAR(step, 2'000'000, 100'000) << side << " " << i;
    }
    const auto sent = loop.sent_audio(side);
    ASSERT_GT(sent.size(), 100u);
    for (std::size_t i = 1; i < sent.size(); ++i) {
      ASSERT_EQ(sent[i].seq, sent[i - 1].seq + 1) << i;
      const std::uint64_t step = sent[i].ts_us - sent[i - 1].ts_us;
      // Consecutive sent packets have seq numbers one apart and timestamps a positive multiple of
      // 20000 µs apart.
      ASSERT_TRUE(step > 0 && step % 20000 == 0) << step;
    }
  }
}

TEST(CallLoopTest, TenPercentLossKeepsMostBurstsAndIsReported) {
  MediaLoop loop(kArgs, kEnv);
  loop.set_loss(0.10);
  start_sending(loop);
  // 21 s covers ten 2 s bursts in a 20 s span, plus start-up.
  std::this_thread::sleep_for(21s);

  // Ten bursts leave each side in 20 s; at least nine are heard.
  EXPECT_GE(probe_times(loop.process(1).stderr_text()).size(), 9u);
  double sum = 0;
  int count = 0;
  for (const auto& r : loop.events(1)) {
    auto v = json::Value::from_slice(r.payload);
    if (!v || !v->find("ev") || v->find("ev")->as_string() != "stats") continue;
    // The audio loss for peer "1", taken from each stats event.
    const json::Value* loss = v->find("audio")->find("loss")->find("1");
    if (!loss || !loss->is_number()) continue;
    sum += loss->as_number().as_double();
    ++count;
  }
  ASSERT_GE(count, 8);
  // With 10% loss applied, the mean reported loss over at least 8 stats events must lie between
  // 0.04 and 0.16.
  EXPECT_GE(sum / count, 0.04);
  EXPECT_LE(sum / count, 0.16);
}

}  // namespace
}  // namespace call
