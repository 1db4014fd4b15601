/*
 * Table-driven tests of the option parsers. Each case puts a program path in front of its
 * arguments, parses the vector and compares the record field by field with the expected values.
 * Those values are the defaults wherever the input text cannot be used. The log filter cases check
 * that only a valid environment value replaces the built-in filter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "screen-helper/entry/options.h"

namespace entry {
namespace {

// The parsers scan the whole vector, so the tests put a program path in front, as a real command
// line has.
std::vector<std::string> argv_of(std::vector<std::string> rest) {
  rest.insert(rest.begin(), "/usr/bin/vokra-screen");
  return rest;
}

struct ShareCase {
  std::vector<std::string> args;  // after the program path
  std::uint32_t fps, kbps, max_width, max_height;
  std::string source = "monitor:0";
};

class ShareOptionsTest : public ::testing::TestWithParam<ShareCase> {};

TEST_P(ShareOptionsTest, ParsesOrFallsBack) {
  const ShareCase& c = GetParam();
  const auto args = argv_of(c.args);
  const ShareOptions o = share_options(args);
  EXPECT_EQ(o.fps, c.fps);
  EXPECT_EQ(o.kbps, c.kbps);
  EXPECT_EQ(o.max_width, c.max_width);
  EXPECT_EQ(o.max_height, c.max_height);
  EXPECT_EQ(o.source, c.source);
}

// Each case lists the expected fps, kbps, width and height. A leading "+" is accepted and "0" is
// kept. A space, a sign alone, a negative value or one past 4294967295 falls back to the default,
// and a repeated option keeps its first value. "--source" followed directly by "--fps" takes
// "--fps" as its value, and "--fps=5" does not match "--fps".
INSTANTIATE_TEST_SUITE_P(
    Table, ShareOptionsTest,
    ::testing::Values(
        ShareCase{{"share", "--max", "1280x720"}, 30, 3000, 1280, 720},
        ShareCase{{"share", "--max", "1280X720"}, 30, 3000, 1920, 1080},
        ShareCase{{"share", "--max", "1280x"}, 30, 3000, 1920, 1080},
        ShareCase{{"share", "--max", "x720"}, 30, 3000, 1920, 1080},
        ShareCase{{"share", "--max", "+1280x+720"}, 30, 3000, 1280, 720},
        ShareCase{{"share", "--max", "1280x720x5"}, 30, 3000, 1920, 1080},
        ShareCase{{"share", "--fps", "abc"}, 30, 3000, 1920, 1080},
        ShareCase{{"share", "--fps", "-5"}, 30, 3000, 1920, 1080},
        ShareCase{{"share", "--fps", "0"}, 0, 3000, 1920, 1080},
        ShareCase{{"share", "--fps", "+"}, 30, 3000, 1920, 1080},
        ShareCase{{"share", "--fps", " 5"}, 30, 3000, 1920, 1080},
        ShareCase{{"share", "--kbps", "4294967295"}, 30, 4294967295u, 1920, 1080},
        ShareCase{{"share", "--kbps", "4294967296"}, 30, 3000, 1920, 1080},
        ShareCase{{"share", "--kbps", "99999999999999999999"}, 30, 3000, 1920, 1080},
        ShareCase{{"share", "--fps", "20", "--fps", "25"}, 20, 3000, 1920, 1080},
        ShareCase{{"share", "--source"}, 30, 3000, 1920, 1080, "monitor:0"},
        ShareCase{{"share", "--source", "--fps"}, 30, 3000, 1920, 1080, "--fps"},
        ShareCase{{"share", "--source", "window:42", "--fps=5"}, 30, 3000, 1920, 1080, "window:42"}));

// --dark is a view option, so a share command line that carries it parses to the all-default
// record.
TEST(ShareOptionsFlags, BorderIsAFlagAndOtherSubCommandsFlagsAreIgnored) {
  EXPECT_TRUE(share_options(argv_of({"share", "--border"})).border);
  const ShareOptions dark = share_options(argv_of({"share", "--dark"}));
  EXPECT_EQ(dark, ShareOptions{});
}

TEST(ViewOptionsTest, DefaultsAndJsonUi) {
  const ViewOptions plain = view_options(argv_of({"view"}));
  EXPECT_EQ(plain.title, "Vokra");
  EXPECT_EQ(plain.name, "");
  EXPECT_TRUE(plain.ui.is_null());
  EXPECT_FALSE(plain.dark);
  EXPECT_FALSE(plain.fullscreen);

  // Whitespace around the document is accepted, and the value is written back in compact form.
  const ViewOptions ui = view_options(argv_of({"view", "--ui", " {\"paused\":\"Pausa\"}\n"}));
  ASSERT_TRUE(ui.ui.is_object());
  EXPECT_EQ(ui.ui.to_string(), R"({"paused":"Pausa"})");

  EXPECT_TRUE(view_options(argv_of({"view", "--ui", "{broken"})).ui.is_null());
  // Two documents in one string are rejected like broken text, which leaves ui null.
  EXPECT_TRUE(view_options(argv_of({"view", "--ui", "{} {}"})).ui.is_null());

  const ViewOptions all = view_options(
      argv_of({"view", "--title", "Pantalla", "--name", "Ana", "--dark", "--fullscreen"}));
  EXPECT_EQ(all.title, "Pantalla");
  EXPECT_EQ(all.name, "Ana");
  EXPECT_TRUE(all.dark);
  EXPECT_TRUE(all.fullscreen);
}

TEST(CallOptionsTest, OptionalTextsAndFlags) {
  const CallOptions o = call_options(argv_of({"call", "--cam", "off", "--mic", "x", "--fake"}));
  EXPECT_EQ(o.cam, "off");
  EXPECT_EQ(o.mic, "x");
  EXPECT_EQ(o.spk, std::nullopt);
  EXPECT_TRUE(o.fake);
  EXPECT_FALSE(o.no_audio_device);
  EXPECT_TRUE(call_options(argv_of({"call", "--no-audio-device"})).no_audio_device);
  // An option that is the last argument has no value, so it stays absent.
  EXPECT_EQ(call_options(argv_of({"call", "--spk"})).spk, std::nullopt);
}

// The look-ups scan every element, so the sub-command name itself counts as a flag, while a prefix
// of an argument is no match.
TEST(OptValueTest, ScansEveryArgumentProgramPathIncluded) {
  const std::vector<std::string> args = {"--fps", "7", "share"};
  EXPECT_EQ(opt_value(args, "--fps"), "7");
  EXPECT_TRUE(has_flag(args, "share"));
  EXPECT_FALSE(has_flag(args, "--fp"));
}

struct FilterCase {
  const char* env;  // nullptr: unset
  std::string want;
};

class LogFilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(LogFilterTest, ValidFiltersOnly) {
  EXPECT_EQ(log_filter(GetParam().env), GetParam().want);
}

// An unset or empty variable, an unknown level and an empty target each fall back to the default;
// the valid filters pass through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Table, LogFilterTest,
    ::testing::Values(FilterCase{nullptr, "warn,vokra_screen=info"},
                      FilterCase{"", "warn,vokra_screen=info"},
                      FilterCase{"vokra_screen=loud", "warn,vokra_screen=info"},
                      FilterCase{"info,=debug", "warn,vokra_screen=info"},
                      FilterCase{"debug", "debug"},
                      FilterCase{"warn,vokra_screen::codec=trace", "warn,vokra_screen::codec=trace"}));

}  // namespace
}  // namespace entry
