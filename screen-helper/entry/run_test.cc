#include <gtest/gtest.h>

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
  // No sub-command is built into this program yet: each one fails the same clean way.
  for (const char* sub : {"share", "view", "call", "list", "probe"}) {
    const Ran r = run({sub});
    EXPECT_EQ(r.status, (ExitStatus{1, 0})) << sub;
    EXPECT_EQ(r.err, std::string("Error: sin implementar todavía: ") + sub + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(HelperRunTest, LogFilterFromTheEnvironment) {
  const std::string debug_line = "sub-command share";
  EXPECT_NE(run({"share"}, {{"VOKRA_SCREEN_LOG", "debug"}}).err.find(debug_line), std::string::npos);
  EXPECT_EQ(run({"share"}, {{"VOKRA_SCREEN_LOG", "debug,=x"}}).err.find(debug_line),
            std::string::npos);
  EXPECT_EQ(run({"share"}).err.find(debug_line), std::string::npos);
}

}  // namespace
