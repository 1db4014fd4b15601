// The call engine as the application sees it: a vokra-screen child on pipes, test devices, no
// sound devices and no video acceleration; its tile socket read by a real client.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/json/value.h"
#include "screen-helper/testing/helper_process.h"
#include "screen-helper/testing/ws_client.h"

namespace call {
namespace {

using namespace std::chrono_literals;
using helper_testing::ExitStatus;
using helper_testing::HelperProcess;
using helper_testing::TestRecord;
using Clock = std::chrono::steady_clock;

const HelperProcess::Env kEnv = {{"VOKRA_SCREEN_VAAPI_DEVICE", "/nonexistent"}};
const std::vector<std::string> kFakeCall = {"call", "--fake", "--no-audio-device", "--cam", "off"};

std::string text_of(const TestRecord& r) { return std::string(r.payload.begin(), r.payload.end()); }

TestRecord json_record(const std::string& text) {
  return TestRecord{2, std::vector<std::uint8_t>(text.begin(), text.end())};
}

// The ws URL of the ready event, checked on the way.
std::string expect_ready(HelperProcess& h) {
  auto ready = h.read_record(8000ms);
  EXPECT_TRUE(ready);
  if (!ready) return "";
  EXPECT_EQ(ready->kind, 2);
  const std::string text = text_of(*ready);
  static const std::regex kReady(
      R"re(\{"decoder":"mf-h264","encoder":"mf-sw","ev":"ready","ws":"(ws://127\.0\.0\.1:[0-9]+/[0-9a-f]{32})"\})re");
  std::smatch m;
  EXPECT_TRUE(std::regex_match(text, m, kReady)) << text;
  return m.size() > 1 ? m[1].str() : "";
}

std::vector<TestRecord> records_to_end(HelperProcess& h) {
  std::vector<TestRecord> out;
  while (auto r = h.read_record(5000ms)) out.push_back(std::move(*r));
  return out;
}

TEST(CallRunTest, ClosedInputStopsWithStdinClosed) {
  HelperProcess h(kFakeCall, kEnv);
  h.close_stdin();
  expect_ready(h);
  auto rest = records_to_end(h);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(text_of(rest.back()), R"({"ev":"stopped","why":"stdin_closed"})");
  EXPECT_EQ(h.wait_exit(3000ms), (ExitStatus{0, 0}));
}

TEST(CallRunTest, StopEndsTheLoopAndLaterRecordsAreNotRead) {
  HelperProcess h(kFakeCall, kEnv);
  expect_ready(h);
  const std::vector<std::uint8_t> other = {1, 2, 3};
  ASSERT_TRUE(h.write_record(9, other));  // another kind: skipped
  ASSERT_TRUE(h.write_record(2, json_record(R"({"cmd":"stop"})").payload));
  const auto sent = Clock::now();
  for (int i = 0; i < 3; ++i) h.write_record(2, json_record(R"({"cmd":"mic","on":true})").payload);
  auto rest = records_to_end(h);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(text_of(rest.back()), R"({"ev":"stopped","why":"stop"})");
  EXPECT_EQ(h.wait_exit(1000ms), (ExitStatus{0, 0}));
  EXPECT_LT(Clock::now() - sent, 1500ms);
}

TEST(CallRunTest, ClosedOutputEndsTheProcessAtItsNextRecord) {
  HelperProcess h(kFakeCall, kEnv);
  expect_ready(h);
  h.close_stdout();
  // The first stats event, about 2 s after start, is the next record.
  EXPECT_EQ(h.wait_exit(5000ms), (ExitStatus{0, 0}));
}

TEST(CallRunTest, LevelsOnTheSocketAndStatsEveryTwoSeconds) {
  HelperProcess h(kFakeCall, kEnv);
  const std::string url = expect_ready(h);
  const auto ready_at = Clock::now();
  helper_testing::WsClient client(url);
  ASSERT_TRUE(client.connect());

  // The socket is read beside the records, so that each stats event is timed as it comes.
  int levels = 0;
  std::thread socket_reader([&] {
    static const std::regex kLevels(R"(\{"t":"lvl","v":\{"0":[0-9.e-]+\}\})");
    const auto until = Clock::now() + 3000ms;
    while (Clock::now() < until) {
      auto m = client.read(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
      if (!m) break;
      EXPECT_FALSE(m->binary);
      EXPECT_TRUE(std::regex_match(m->text(), kLevels)) << m->text();
      ++levels;
    }
  });

  std::vector<Clock::time_point> stats;
  while (stats.size() < 3) {
    auto r = h.read_record(3000ms);
    if (!r) break;
    if (r->kind != 2 || text_of(*r).find(R"("ev":"stats")") == std::string::npos) continue;
    stats.push_back(Clock::now());
    EXPECT_EQ(text_of(*r),
              R"({"audio":{"jitter_ms":{},"loss":{}},"enc":{"fps":0.0,"h":0,"kbps":0,"w":0},"ev":"stats"})");
  }
  socket_reader.join();
  ASSERT_EQ(stats.size(), 3u);
  // One level message each 100 ms and stats each 2 s, as the test sees them arrive: a loaded
  // machine (two starved cores) delays single arrivals by up to a second, never adds messages.
  EXPECT_GE(levels, 15);
  EXPECT_LE(levels, 35);
  EXPECT_GE(stats[0] - ready_at, 1900ms);
  for (std::size_t i = 1; i < stats.size(); ++i) {
    EXPECT_GE(stats[i] - stats[i - 1], 1200ms);
    EXPECT_LE(stats[i] - stats[i - 1], 3500ms);
  }
}

}  // namespace
}  // namespace call
