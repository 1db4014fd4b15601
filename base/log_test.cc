/*
 * Tests the logging front end: which level a target gets from a filter, that init() re-levels
 * loggers already handed out, that messages reach standard error only at their level, which filter
 * strings filter_valid() accepts, and when levels are coloured. The filter is process-wide state
 * shared by all tests, so each test calls init() before it relies on a level. Colour is checked by
 * re-running this program as a child with standard error on a terminal or a pipe.
 */
#include "base/log.h"

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace base::log {
namespace {

using spdlog::level::level_enum;

// One level row: a filter string, a target, and the level level_for() must then give.
struct LevelCase {
  const char* filter;
  const char* target;
  level_enum want;
};

// Lets gtest name a failing row by its filter and target rather than by raw bytes.
void PrintTo(const LevelCase& c, std::ostream* os) {
  *os << "filter \"" << c.filter << "\" target \"" << c.target << "\"";
}

class LevelForTest : public ::testing::TestWithParam<LevelCase> {};

TEST_P(LevelForTest, LongestPrefixKeyElseDefault) {
  init(GetParam().filter);
  EXPECT_EQ(level_for(GetParam().target), GetParam().want);
}

constexpr const char* kFilter = "warn,vokra_core=info,vokra_core::store=debug";

// Traces: "vokra_core::store_old" does not continue "vokra_core::store" with "::", so it falls
// back to "vokra_core" and gets info. "vokra_core:" is one character longer than the key, too
// short for "::", so it gets the default warn.
INSTANTIATE_TEST_SUITE_P(
    Table, LevelForTest,
    ::testing::Values(
        LevelCase{kFilter, "vokra_core::store", spdlog::level::debug},
        LevelCase{kFilter, "vokra_core::store::x", spdlog::level::debug},
        LevelCase{kFilter, "vokra_core::client", spdlog::level::info},
        LevelCase{kFilter, "vokra_core", spdlog::level::info},
        LevelCase{kFilter, "vokra_coreX", spdlog::level::warn},      // not a "::" prefix
        LevelCase{kFilter, "vokra_core:", spdlog::level::warn},      // half a separator
        LevelCase{kFilter, "vokra_core_net", spdlog::level::warn},
        LevelCase{kFilter, "vokra_core::store_old", spdlog::level::info},
        LevelCase{kFilter, "zelmar_net::mux", spdlog::level::warn},
        // Key order does not matter: the longest key wins, not the last.
        LevelCase{"vokra_core::store=debug,vokra_core=error", "vokra_core::store::x",
                  spdlog::level::debug},
        // Malformed entries are skipped: unknown level, empty key, several "=".
        LevelCase{"info,=debug,x=loud,y=debug=z", "x", spdlog::level::info},
        LevelCase{"info,=debug,x=loud,y=debug=z", "y", spdlog::level::info},
        LevelCase{"info,=debug,x=loud,y=debug=z", "", spdlog::level::info},
        LevelCase{"loud,a=trace", "b", spdlog::level::info},
        // No default given: info.
        LevelCase{"vokra_core=error", "zelmar_net", spdlog::level::info},
        LevelCase{"", "anything", spdlog::level::info},
        LevelCase{"off", "anything", spdlog::level::off},
        LevelCase{"error,a=trace", "a", spdlog::level::trace},
        LevelCase{"trace,a=error", "a::b", spdlog::level::err}));

// get() returns the same logger for the same name. "logtest_other" shares no "::" segment with
// "logtest", so after the second init() it takes the new default, error.
TEST(LogTest, InitRelevelsLoggersAlreadyHandedOut) {
  init("info");
  auto store = get("logtest::store");
  auto other = get("logtest_other");
  EXPECT_EQ(store, get("logtest::store"));
  EXPECT_EQ(store->level(), spdlog::level::info);

  init("error,logtest=debug");
  EXPECT_EQ(store->level(), spdlog::level::debug);
  EXPECT_EQ(other->level(), spdlog::level::err);
}

// "logtest::out::child" inherits info from "logtest::out". "logtest::outside" starts with the same
// characters but not with "logtest::out::", so only its warning passes.
TEST(LogTest, WritesToStandardErrorAtTheFilteredLevel) {
  init("warn,logtest::out=info");
  ::testing::internal::CaptureStderr();
  get("logtest::out::child")->info("child-info");
  get("logtest::outside")->info("outside-info");
  get("logtest::outside")->warn("outside-warn");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("child-info"), std::string::npos) << err;
  EXPECT_EQ(err.find("outside-info"), std::string::npos) << err;
  EXPECT_NE(err.find("outside-warn"), std::string::npos) << err;
}

struct ValidCase {
  const char* filter;
  bool want;
};

class FilterValidTest : public ::testing::TestWithParam<ValidCase> {};

TEST_P(FilterValidTest, EveryEntryIsALevelOrTargetEqualsLevel) {
  EXPECT_EQ(filter_valid(GetParam().filter), GetParam().want) << '"' << GetParam().filter << '"';
}

// "info," and ",info" hold an empty entry and fail. " =debug" trims to an empty key. "INFO" fails
// because level names match case-sensitively.
INSTANTIATE_TEST_SUITE_P(
    Table, FilterValidTest,
    ::testing::Values(ValidCase{"info", true}, ValidCase{"off", true},
                      ValidCase{"info,zelmar_net=warn,vokra_core::store=debug", true},
                      ValidCase{" warn , a = trace ", true},  // blanks around entries and "="
                      ValidCase{"a=error,trace", true},        // the default may come last
                      ValidCase{"", false}, ValidCase{" ", false}, ValidCase{"info,", false},
                      ValidCase{",info", false}, ValidCase{"info,,a=debug", false},
                      ValidCase{"loud", false}, ValidCase{"INFO", false},
                      ValidCase{"warning", false}, ValidCase{"=debug", false},
                      ValidCase{" =debug", false}, ValidCase{"a=", false},
                      ValidCase{"a=loud", false}, ValidCase{"a=debug=b", false},
                      ValidCase{"info,a=loud", false}));

// Whether the level came out coloured depends on where standard error goes and on NO_COLOR, as
// the logger's sink sees them when it is first made, so each case runs in a fresh process: this
// test program again, running only ColourChild.
constexpr const char* kChildEnv = "VOKRA_LOG_COLOUR_CHILD";

// In a normal run this case is skipped. As the child it writes one warning through a fresh logger,
// whose sink is made under the child's environment.
TEST(LogTest, ColourChild) {
  if (!std::getenv(kChildEnv)) GTEST_SKIP() << "runs only as the child of ColouredOnATerminal";
  get("logtest::colour")->warn("colour-probe");
}

// Runs the child with standard error on a terminal (or a pipe) and returns what it wrote there.
std::string child_stderr(bool terminal, const char* no_color) {
  int fds[2];
  int master = -1;
  pid_t pid;
  if (terminal) {
    // forkpty gives the child a terminal as standard input, output and error, so its own test
    // report lands in `out` too; the checks below search rather than compare.
    pid = forkpty(&master, nullptr, nullptr, nullptr);
  } else {
    if (pipe(fds) != 0) return "pipe failed";
    pid = fork();
  }
  if (pid == 0) {
    if (!terminal) {
      // Only standard error goes to the pipe; the parent keeps just the read end.
      dup2(fds[1], 2);
      close(fds[0]);
      freopen("/dev/null", "w", stdout);  // the child's own test report
    }
    setenv(kChildEnv, "1", 1);
    // A fixed TERM makes the terminal case colour-capable whatever the parent's environment holds.
    setenv("TERM", "xterm", 1);
    if (no_color) setenv("NO_COLOR", no_color, 1); else unsetenv("NO_COLOR");
    // Re-runs this binary on Linux. --gtest_color=no keeps gtest's own report free of escape
    // codes, so any escape found comes from the logger.
    execl("/proc/self/exe", "log_test", "--gtest_filter=LogTest.ColourChild", "--gtest_color=no",
          static_cast<char*>(nullptr));
    // Reached only when execl fails; _exit skips the exit handlers and buffers copied from the
    // parent.
    _exit(127);
  }
  if (pid < 0) return "fork failed";
  const int in = terminal ? master : fds[0];
  // The parent must close its copy of the write end, or read() would never see end-of-file.
  if (!terminal) close(fds[1]);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(in, buf, sizeof buf);  // a terminal ends with EIO once the child exits
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(in);
  int status = 0;
  // Reaps the child so it does not linger as a zombie.
  waitpid(pid, &status, 0);
  return out;
}

TEST(LogTest, LevelsAreColouredOnlyOnATerminalWithoutNoColor) {
  struct Case {
    bool terminal;
    const char* no_color;
    bool coloured;
  };
  // An empty NO_COLOR counts as unset, so it still colours; only a non-empty value turns colour
  // off, and the pipe is never coloured.
  for (const Case& c : {Case{true, nullptr, true}, Case{true, "", true}, Case{true, "1", false},
                        Case{false, nullptr, false}}) {
    const std::string out = child_stderr(c.terminal, c.no_color);
    SCOPED_TRACE(std::string(c.terminal ? "terminal" : "pipe") + ", NO_COLOR=" +
                 (c.no_color ? c.no_color : "(unset)"));
    ASSERT_NE(out.find("colour-probe"), std::string::npos) << out;
    // "\x1b[" begins an ANSI escape sequence, the colour codes.
    EXPECT_EQ(out.find("\x1b[") != std::string::npos, c.coloured) << out;
    // The logger's name is followed by the bracket that holds the level, with and without colour.
    EXPECT_NE(out.find("[logtest::colour] ["), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace base::log
