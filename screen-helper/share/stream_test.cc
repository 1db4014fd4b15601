// vokra-screen share over the synthetic source: what reaches the application and decodes.
#include "screen-helper/share/testing/share_process.h"

namespace share_testing {
namespace {

void expect_frames_in_sequence(const ShareProcess& s, std::uint32_t w, std::uint32_t h) {
  ASSERT_FALSE(s.frames.empty());
  EXPECT_TRUE(s.frames[0].header.key);
  for (std::size_t i = 0; i < s.frames.size(); ++i) {
    EXPECT_EQ(s.frames[i].header.seq, i);
    EXPECT_EQ(s.frames[i].header.width, w);
    EXPECT_EQ(s.frames[i].header.height, h);
  }
}

TEST(ShareStreamTest, FakeSourceStreamsReportsAndStops) {
  ShareProcess s({"--source", "fake"});
  for (int i = 0; i < 100 && s.events.empty() && s.read_for(100ms); ++i) {
  }
  ASSERT_TRUE(s.read_for(5s));  // five seconds of streaming after the ready event
  ASSERT_TRUE(s.process().write_line(R"({"cmd":"stop"})"));
  const auto asked = Clock::now();
  s.read_to_end();
  const auto status = s.process().wait_exit(5s);
  const auto exited = Clock::now();

  ASSERT_FALSE(s.events.empty());
  EXPECT_EQ(s.kinds.front(), 2);
  EXPECT_EQ(s.events.front().text,
            R"({"area":null,"border":false,"encoder":"mf-sw","ev":"ready","h":720,"hw":false,"source":"monitor","src_h":720,"src_w":1280,"w":1280})");
  expect_frames_in_sequence(s, 1280, 720);
  s.expect_decodes("fake", "h264,1280,720");

  const auto stats = s.events_named("stats");
  EXPECT_GE(stats.size(), 4u);
  EXPECT_LE(stats.size(), 5u);
  for (const auto& e : stats) {
    SCOPED_TRACE(e.text);
    std::vector<std::string> keys;
    for (const auto& [k, v] : e.value.as_object()) keys.emplace_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"enc_ms", "ev", "fps", "h", "kbps", "target_kbps", "w"}));
    // Never above the pace. How close to it a sanitized build on a busy machine comes is the
    // benchmark's question (bench/share_bench), not this test's.
    EXPECT_GT(e.number("fps"), 0.0);
    EXPECT_LE(e.number("fps"), 31.5);
    EXPECT_EQ(e.number("target_kbps"), 3000);
    EXPECT_TRUE(e.value.find("fps")->as_number().is_f64());
    EXPECT_TRUE(e.value.find("enc_ms")->as_number().is_f64());
  }
  EXPECT_EQ(s.events.back().text, R"({"ev":"stopped","why":"stop"})");
  EXPECT_EQ(s.kinds.back(), 2);
  EXPECT_LT(s.events.back().arrived - asked, 1s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (ExitStatus{0, 0}));
  // Within 1 s of the line, with room for a sanitized build's exit on a busy machine.
  EXPECT_LT(exited - asked, 1500ms);
}

TEST(ShareStreamTest, OpenH264WhenTheLibraryIsNamed) {
  ShareProcess s({"--source", "fake"}, /*openh264=*/true);
  ASSERT_TRUE(s.read_for(2s));
  s.process().close_stdin();
  s.read_to_end();
  ASSERT_FALSE(s.events.empty());
  EXPECT_NE(s.events.front().text.find(R"("encoder":"openh264")"), std::string::npos)
      << s.events.front().text;
  expect_frames_in_sequence(s, 1280, 720);
  s.expect_decodes("fake-openh264", "h264,1280,720");
  EXPECT_EQ(s.process().wait_exit(5s), (ExitStatus{0, 0}));
}

TEST(ShareStreamTest, ScaledAreaWithClampedRates) {
  ShareProcess s({"--source", "fake:1920x1080@-1920,0", "--max", "1280x720", "--fps", "120",
                  "--kbps", "0"});
  ASSERT_TRUE(s.read_for(2500ms));
  s.process().close_stdin();
  s.read_to_end();
  ASSERT_FALSE(s.events.empty());
  EXPECT_EQ(s.events.front().text,
            R"({"area":{"h":1080,"w":1920,"x":-1920,"y":0},"border":false,"encoder":"mf-sw","ev":"ready","h":720,"hw":false,"source":"monitor","src_h":1080,"src_w":1920,"w":1280})");
  expect_frames_in_sequence(s, 1280, 720);
  const auto stats = s.events_named("stats");
  ASSERT_FALSE(stats.empty());
  for (const auto& e : stats) {
    SCOPED_TRACE(e.text);
    EXPECT_EQ(e.number("target_kbps"), 150);
    // 60 fps asked of a source that paces itself at one picture per 33 ms.
    EXPECT_GT(e.number("fps"), 0.0);
    EXPECT_LE(e.number("fps"), 31.5);
  }
  EXPECT_EQ(s.process().wait_exit(5s), (ExitStatus{0, 0}));
}

}  // namespace
}  // namespace share_testing
