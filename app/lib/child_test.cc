/*
 * Runs run_tool against shell scripts placed in a temporary folder that heads PATH, so their bare
 * names resolve to the scripts. The tests cover the exit status, output capture, the shut-off
 * descriptors, killing at the deadline, the output cap and a program that cannot be found.
 */
#include "app/lib/child.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/testing/scoped_env.h"

namespace lib {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// A folder of fake tools put first on PATH.
class FakeTools : public ::testing::Test {
 protected:
  // mkdtemp gives each test a folder of its own, and ScopedEnv puts back the previous PATH when
  // the fixture ends.
  void SetUp() override {
    char tmpl[] = "/tmp/vokra-tools-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const char* path = std::getenv("PATH");
    const std::string joined = dir_.string() + ":" + (path ? path : "/usr/bin:/bin");
    env_.set("PATH", joined.c_str());
  }
  void TearDown() override { stdfs::remove_all(dir_); }
  void tool(const std::string& name, const std::string& body) {
    const stdfs::path p = dir_ / name;
    // The script gets a shell line so that exec can run it, and owner_all makes it executable.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    stdfs::permissions(p, stdfs::perms::owner_all);
  }
  stdfs::path dir_;
  apptest::ScopedEnv env_;
};

TEST_F(FakeTools, CapturesOutputAndStatusWithNothingOfOursInherited) {
  // Reports its argument, what stdin held and whether our descriptor 50 reached it.
  tool("fake-tool", "printf '%s in=%s' \"$1\" \"$(cat)\"; echo oops >&2; "
                    "test -e /proc/$$/fd/50 && printf ' leaked'; exit 7");
  // The copy made by dup2 has no close-on-exec flag, so only the closefrom action can keep
  // descriptor 50 away from the tool.
  const int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_EQ(::dup2(opened, 50), 50);  // dup2 leaves it open across exec
  auto r = run_tool({"fake-tool", "a b"}, 5s);
  ::close(50);
  ::close(opened);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->status, 7);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->out.find("oops"), std::string::npos);
  // "a b" stays one argument because no shell splits it, stdin is empty, "oops" went to /dev/null
  // and " leaked" is absent.
  EXPECT_EQ(r->out, "a b in=");
}

TEST_F(FakeTools, KillsTheToolAndWhatItStartedAtTheLimit) {
  // The background sleep holds the output pipe open after the foreground one, so the read only
  // ends at the limit and only the group kill can stop both.
  tool("slow-tool", "echo early; sleep 30 & sleep 30");
  const auto start = std::chrono::steady_clock::now();
  auto r = run_tool({"slow-tool"}, 300ms);
  ASSERT_TRUE(r);
  // Three seconds leaves plenty of room above 300 ms, yet is far below the 30 s the sleeps would
  // take if they were left running.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status, -1);
  EXPECT_EQ(r->out, "early\n");
}

TEST_F(FakeTools, KeepsAtMostOneMebibyte) {
  // Three million bytes is almost three times the limit; a status of 0 shows the reader kept
  // draining, so head never blocked and was never killed.
  tool("big-tool", "head -c 3000000 /dev/zero");
  auto r = run_tool({"big-tool"}, 10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), kToolOutputLimit);
  EXPECT_EQ(r->status, 0);
}

TEST_F(FakeTools, AMissingProgramIsAnError) {
  auto r = run_tool({"no-such-tool-anywhere"}, 1s);
  ASSERT_FALSE(r);
  // The message names only the program; the system's errno is carried as the error's cause.
  EXPECT_EQ(r.error().message(), "ejecutar no-such-tool-anywhere");
}

}  // namespace
}  // namespace lib
