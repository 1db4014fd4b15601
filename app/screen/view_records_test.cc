// The viewing session's pure parts: the report coercion, the dispatch of the helper's output,
// the viewer's command line and records, and the reader thread's line rules.
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "app/screen/view.h"
#include "app/screen/view_pipes.h"
#include "app/screen/view_records.h"
#include "base/media_header.h"

namespace screen {
namespace {

// One row: the helper's JSON text and the seq, lat_ms, queue and fps that report_from must give
// for it.
struct ReportCase {
  const char* json;
  std::uint64_t seq;
  std::optional<double> lat;
  std::uint32_t queue;
  double fps;
};
class ReportFrom : public ::testing::TestWithParam<ReportCase> {};
TEST_P(ReportFrom, TakesWhatFitsAndDefaultsTheRest) {
  const auto r = report_from(*json::Value::from_str(GetParam().json));
  EXPECT_EQ(r.seq, GetParam().seq);
  EXPECT_EQ(r.lat_ms, GetParam().lat);
  EXPECT_EQ(r.queue, GetParam().queue);
  EXPECT_EQ(r.fps, GetParam().fps);
}
// Rows: negative and fractional seq become 0, a queue past 32 bits keeps its low bits (4294967301
// gives 5), a negative queue becomes 0, text where a number belongs takes the default, and a
// missing lat_ms stays absent.
INSTANTIATE_TEST_SUITE_P(
    Table, ReportFrom,
    ::testing::Values(ReportCase{R"({"ev":"report","seq":-1,"lat_ms":12,"queue":3,"fps":"x"})", 0, 12.0, 3, 0},
                      ReportCase{R"({"ev":"report","seq":7,"queue":4294967301,"fps":29.5})", 7, std::nullopt, 5, 29.5},
                      ReportCase{R"({"ev":"report","seq":1.5,"lat_ms":"x","queue":-2,"fps":30})", 0, std::nullopt, 0, 30},
                      ReportCase{R"({"ev":"report","lat_ms":-3.25})", 0, -3.25, 0, 0}));

TEST(HelperOutput, ReportsAndKeysGoToTheSharerAndTheRestCloses) {
  std::vector<std::string> sent;
  auto to_sharer = [&](wire::ViewerMsg m) {
    std::string out;
    m.serialize(out);
    sent.push_back(out);
  };
  // True when the value closes the session.
  auto step = [&](const char* text) {
    return on_helper_output(*json::Value::from_str(text), 1.25, to_sharer) == HelperStep::close;
  };
  // The extra "more" member never reaches the sharer, and lat_ms 12 is serialised as 12.0.
  EXPECT_FALSE(step(R"({"ev":"report","seq":3,"lat_ms":12,"queue":1,"fps":29.5,"more":1})"));
  EXPECT_FALSE(step(R"({"ev":"key"})"));
  // An unknown "ev" is ignored and the session goes on.
  EXPECT_FALSE(step(R"({"ev":"shown"})"));
  EXPECT_TRUE(step(R"({"ev":"closed"})"));
  // A missing "ev", a number "ev" and a non-object all close the session.
  EXPECT_TRUE(step(R"({"status":1})"));
  EXPECT_TRUE(step(R"({"ev":5})"));
  EXPECT_TRUE(step("[1]"));
  EXPECT_EQ(on_helper_output(std::nullopt, 0, to_sharer), HelperStep::close);
  EXPECT_EQ(sent, (std::vector<std::string>{R"({"op":"report","seq":3,"lat_ms":12.0,"queue":1,"fps":29.5})",
                                            R"({"op":"key"})"}));
}

TEST(ViewerArgs, TheUiIsCompactJsonAndDarkComesLast) {
  using V = std::vector<std::string>;
  EXPECT_EQ(viewer_args("Pantalla de Ana", *json::Value::from_str(R"({"connecting":"Conectando"})"), false),
            (V{"view", "--title", "Pantalla de Ana", "--ui", R"({"connecting":"Conectando"})"}));
  // A JSON null UI is passed as the text "null".
  EXPECT_EQ(viewer_args("t", nullptr, false), (V{"view", "--title", "t", "--ui", "null"}));
  // The title stays a single argument with its shell-like characters unchanged, and a string UI
  // keeps its quotes.
  EXPECT_EQ(viewer_args("$(x) %s", json::Value("x"), true), (V{"view", "--title", "$(x) %s", "--ui", "\"x\"", "--dark"}));
}

TEST(ViewRecords, FramesCarryTheMediaHeaderAndCommandsAreCompact) {
  wire::Packet p{{0x0102030405060708, 9, true, 1280, 720}, base::Bytes{0xaa, 0xbb}};
  const std::string rec = frame_record(p);
  ASSERT_EQ(rec.size(), 5u + 25 + 2);
  // Kind 1, then the length 27 (0x1b) for the 25-byte header plus 2 payload bytes.
  EXPECT_EQ(rec.substr(0, 5), std::string("\x01\0\0\0\x1b", 5));
  // The header round-trips through read_media_header.
  EXPECT_EQ(*base::read_media_header(std::span(reinterpret_cast<const std::uint8_t*>(rec.data()) + 5, 25)), p.header);
  EXPECT_EQ(rec.substr(30), "\xaa\xbb");
  EXPECT_EQ(clock_command(-42).to_string(), R"({"ev":"clock","offset_us":-42})");
  EXPECT_EQ(paused_command(true).to_string(), R"({"ev":"paused","on":true})");
  EXPECT_EQ(notice_command("lost").to_string(), R"({"ev":"lost"})");
}

// A helper that writes without line feeds must not grow our memory: a line past the limit is
// skipped to its line feed, and what follows still counts.
TEST(ViewReader, JunkAndOverlongLinesAreSkipped) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto out = std::make_shared<base::sync::Channel<json::Value>>();
  std::thread reader(view_reader, fds[0], out);
  // "junk" does not parse and is skipped. The 100000 braces pass the limit and are dropped to
  // their line feed. The kMaxViewLine spaces are not over the limit but give no value. The "\r"
  // before the line feed is stripped, and the last line, with no line feed, comes from rest().
  const std::string text = "junk\n" + std::string(100000, '{') + "\n" + std::string(kMaxViewLine, ' ') +
                           "\n{\"ev\":\"key\"}\r\n{\"ev\":\"shown\"}";
  // 4096-byte writes make lines cross read boundaries while the reader thread drains the pipe.
  for (std::size_t at = 0; at < text.size(); at += 4096) {
    ASSERT_GT(::write(fds[1], text.data() + at, std::min<std::size_t>(4096, text.size() - at)), 0);
  }
  ::close(fds[1]);
  reader.join();
  std::vector<std::string> got;
  while (auto v = out->try_receive()) got.push_back(v->to_string());
  // {"ev":"closed"} is always last because the reader sends it after the output ends.
  EXPECT_EQ(got, (std::vector<std::string>{R"({"ev":"key"})", R"({"ev":"shown"})", R"({"ev":"closed"})"}));
}

}  // namespace
}  // namespace screen
