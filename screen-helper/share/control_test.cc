// vokra-screen share: its failures, its ends and its commands, as the application sees them.
#include <unistd.h>

#include <string_view>

#include "screen-helper/share/testing/share_process.h"

namespace share_testing {
namespace {

std::size_t lines_starting(std::string_view text, std::string_view prefix) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size();) {
    if (text.substr(at).starts_with(prefix)) ++n;
    const auto end = text.find('\n', at);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return n;
}

TEST(ShareControlTest, UnusableSources) {
  {
    ShareProcess s({"--source", "fak"});
    s.read_to_end();
    ASSERT_EQ(s.events.size(), 1u);
    EXPECT_EQ(s.events[0].text, R"({"ev":"error","msg":"fuente desconocida: fak"})");
    EXPECT_TRUE(s.frames.empty());
    EXPECT_EQ(s.process().wait_exit(5s), (ExitStatus{1, 0}));
    EXPECT_EQ(s.process().stderr_text(), "Error: fuente desconocida: fak\n");
  }
  for (const char* tiny : {"fake:0x0", "fake:1x1"}) {
    SCOPED_TRACE(tiny);
    ShareProcess s({"--source", tiny});
    s.read_to_end();
    EXPECT_TRUE(s.frames.empty());
    EXPECT_EQ(s.process().wait_exit(5s), (ExitStatus{1, 0}));
    const std::string err = s.process().stderr_text();
    // One error line, wherever the codecs' log lines put it, and no sanitizer report.
    EXPECT_EQ(lines_starting(err, "Error: "), 1u) << err;
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
  }
}

TEST(ShareControlTest, ClosedPipesEndTheShareCleanly) {
  {
    ShareProcess s({"--source", "fake:320x180"});
    ASSERT_TRUE(s.read_for(500ms));
    s.process().close_stdin();
    s.read_to_end();
    ASSERT_FALSE(s.events.empty());
    EXPECT_EQ(s.events.back().text, R"({"ev":"stopped","why":"stop"})");
    EXPECT_EQ(s.process().wait_exit(5s), (ExitStatus{0, 0}));
  }
  {
    ShareProcess s({"--source", "fake:320x180"});
    ASSERT_TRUE(s.read_for(1s));
    s.process().close_stdout();
    const auto status = s.process().wait_exit(1s);
    ASSERT_TRUE(status.has_value()) << "still running 1 s after its output closed";
    EXPECT_EQ(*status, (ExitStatus{0, 0}));
  }
}

// The first record after `after` that `pred` accepts, reading for at most `limit`.
template <class Pred>
std::optional<std::size_t> wait_for_event(ShareProcess& s, std::size_t after, Pred pred,
                                          std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    for (std::size_t i = after; i < s.events.size(); ++i)
      if (pred(s.events[i])) return i;
    if (Clock::now() >= until || !s.read_for(100ms)) return std::nullopt;
  }
}

TEST(ShareControlTest, CommandsChangeRatePauseAndKeys) {
  ShareProcess s({"--source", "fake:640x360"});
  auto is_stats = [](const Event& e) { return e.ev() == "stats"; };
  ASSERT_TRUE(wait_for_event(s, 0, is_stats, 5s));

  // A low bit rate: the target is raised to 150 and the rate drops to 12.
  ASSERT_TRUE(s.process().write_line(R"({"cmd":"bitrate","kbps":100})"));
  auto low = wait_for_event(s, s.events.size(), is_stats, 3s);
  ASSERT_TRUE(low);
  EXPECT_EQ(s.events[*low].number("target_kbps"), 150);
  auto slow = wait_for_event(s, *low + 1, is_stats, 3s);
  ASSERT_TRUE(slow);
  // At most 12 a second now (at least as many as a sanitized build on a busy machine makes).
  EXPECT_LE(s.events[*slow].number("fps"), 13.0) << s.events[*slow].text;

  // Back to the full rate within 3 s: above the reduced one, never above the pace.
  ASSERT_TRUE(s.process().write_line(R"({"cmd":"bitrate","kbps":1500})"));
  auto fast = wait_for_event(
      s, *slow + 1, [](const Event& e) { return e.ev() == "stats" && e.number("fps") > 13.0; },
      3s);
  ASSERT_TRUE(fast);
  EXPECT_LE(s.events[*fast].number("fps"), 31.5);

  // Paused: neither frames nor stats for 2 s; resuming starts with a key frame.
  ASSERT_TRUE(s.process().write_line(R"({"cmd":"pause","on":true})"));
  ASSERT_TRUE(s.read_for(300ms));  // what was on its way before the pause
  const std::size_t frames_before = s.frames.size();
  const std::size_t events_before = s.events.size();
  ASSERT_TRUE(s.read_for(2s));
  EXPECT_EQ(s.frames.size(), frames_before);
  EXPECT_EQ(s.events.size(), events_before);
  ASSERT_TRUE(s.process().write_line(R"({"cmd":"pause","on":false})"));
  for (int i = 0; i < 50 && s.frames.size() == frames_before && s.read_for(100ms); ++i) {
  }
  ASSERT_GT(s.frames.size(), frames_before);
  EXPECT_TRUE(s.frames[frames_before].header.key);

  // A key request: the next frame is a key frame.
  ASSERT_TRUE(s.read_for(500ms));
  const std::size_t before_key = s.frames.size();
  ASSERT_TRUE(s.process().write_line(R"({"cmd":"key"})"));
  ASSERT_TRUE(s.read_for(300ms));
  bool key_seen = false;
  for (std::size_t i = before_key; i < s.frames.size(); ++i) key_seen |= s.frames[i].header.key;
  EXPECT_TRUE(key_seen);

  ASSERT_TRUE(s.process().write_line(R"({"cmd":"stop"})"));
  s.read_to_end();
  EXPECT_EQ(s.events.back().text, R"({"ev":"stopped","why":"stop"})");
  EXPECT_EQ(s.process().wait_exit(5s), (ExitStatus{0, 0}));
}

}  // namespace
}  // namespace share_testing
