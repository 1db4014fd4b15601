/*
 * Runs the built program as a child process through HelperProcess and checks its exit status,
 * standard output and standard error. The cases cover the usage line, a failing sub-command, the
 * codec probe and the log filter taken from the environment. Each run closes the child's standard
 * input first, then waits up to twenty seconds for its output and its exit.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>

#include <chrono>
#include <string>
#include <vector>

#include "screen-helper/testing/helper_process.h"

namespace {

using helper_testing::ExitStatus;
using helper_testing::HelperProcess;
using namespace std::chrono_literals;

struct Ran {
  ExitStatus status;
  std::string out, err;
};

Ran run(const std::vector<std::string>& args, const HelperProcess::Env& env = {}) {
  HelperProcess p(args, env);
  p.close_stdin();
  Ran r;
  r.out = p.read_all_stdout(20s);
  auto status = p.wait_exit(20s);
  // A child that does not exit in time fails the test, and the captured text is still returned.
  EXPECT_TRUE(status.has_value());
  if (status) r.status = *status;
  r.err = p.stderr_text();
  return r;
}

TEST(HelperRunTest, MissingOrUnknownSubCommandPrintsUsage) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"Share"}, {"frobnicate"}, {"share "}}) {
    const Ran r = run(args);
    EXPECT_EQ(r.status, (ExitStatus{2, 0}));
    EXPECT_EQ(r.err, "uso: vokra-screen share|view|call|list|probe \u2026\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(HelperRunTest, SubCommandErrorEndsWithCodeOne) {
  // The viewer without a display to open its window on.
  const char* display = std::getenv("DISPLAY");
  const std::string saved = display ? display : "";
  // DISPLAY is removed from this process's environment before the child starts and put back once
  // the run ends.
  unsetenv("DISPLAY");
  const Ran r = run({"view"}, {{"ASAN_OPTIONS", "detect_leaks=0"}});
  if (display) setenv("DISPLAY", saved.c_str(), 1);
  EXPECT_EQ(r.status, (ExitStatus{1, 0}));
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(HelperRunTest, ProbeReportsTheCodecsThatOpen) {
  // No render node: the hardware path fails, and without OpenH264 x264 is the encoder.
  const HelperProcess::Env no_device = {{"VOKRA_SCREEN_VAAPI_DEVICE", "/nonexistent"}};
  const Ran plain = run({"probe"}, no_device);
  EXPECT_EQ(plain.status, (ExitStatus{0, 0}));
  EXPECT_EQ(plain.out, "{\"decoder\":\"mf-h264\",\"encoder\":\"mf-sw\",\"error\":null}\n");

  HelperProcess::Env with_openh264 = no_device;
  with_openh264["MARVOTH_OPENH264"] = "/usr/lib/x86_64-linux-gnu/libopenh264.so.7";
  const Ran oh = run({"probe"}, with_openh264);
  EXPECT_EQ(oh.status, (ExitStatus{0, 0}));
  EXPECT_EQ(oh.out, "{\"decoder\":\"mf-h264\",\"encoder\":\"openh264\",\"error\":null}\n");
  const std::string layout_line = "openh264 2.3 (\u2264 2.4): salida con la disposici\u00f3n antigua";
  const auto first = oh.err.find(layout_line);
  EXPECT_NE(first, std::string::npos) << oh.err;
  // The line must appear exactly once: a second search that starts past the first match must find
  // nothing.
  EXPECT_EQ(oh.err.find(layout_line, first + 1), std::string::npos) << oh.err;
}

TEST(HelperRunTest, LogFilterFromTheEnvironment) {
  const std::string debug_line = "sub-command share";
  EXPECT_NE(run({"share"}, {{"VOKRA_SCREEN_LOG", "debug"}}).err.find(debug_line), std::string::npos);
  // An invalid filter falls back to the default, whose levels hide the debug line.
  EXPECT_EQ(run({"share"}, {{"VOKRA_SCREEN_LOG", "debug,=x"}}).err.find(debug_line),
            std::string::npos);
  // Without the variable the default filter hides it too.
  EXPECT_EQ(run({"share"}).err.find(debug_line), std::string::npos);
}

}  // namespace
