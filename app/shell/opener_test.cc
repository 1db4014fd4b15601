/*
 * Runs reveal and open_path against a private dbus-daemon started once for the suite. One test
 * serves ShowItems from a dbusmock service that logs its calls. The other leaves the file
 * manager's name unclaimed, so reveal falls back to opening the folder. opener_ is asked which
 * paths were opened.
 */
#include "app/shell/opener.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/testing/fake_opener.h"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Starts argv[0], looked up on PATH, with the test's environment, its standard output duplicated
// from out_fd when one is given; returns -1 when it cannot start.
pid_t spawn(std::vector<std::string> argv, int out_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// SIGTERM and then a wait, so the child is reaped before the function returns.
void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

std::string read_file(const stdfs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A session bus of the suite's own, so the file manager is only ever a test double.
class OpenerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    (void)apptest::FakeOpener::instance();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // --print-address=1 writes the bus address on the pipe; closing the write end here lets the
    // read below end if the daemon dies without writing.
    bus_ = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, fds[1]);
    ::close(fds[1]);
    ASSERT_GT(bus_, 0);
    std::string address;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(fds[0]);
    ASSERT_FALSE(address.empty());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  static void TearDownTestSuite() { stop(bus_); }

  apptest::FakeOpener& opener_ = apptest::FakeOpener::instance();
  static inline pid_t bus_ = -1;
};

TEST_F(OpenerTest, RevealAsksTheFileManagerToShowTheFile) {
  const stdfs::path log = opener_.record().parent_path() / "file-manager.log";
  pid_t mock = spawn({"/usr/bin/python3", "-m", "dbusmock", "-l", log.string(), "--session",
                      "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                      "org.freedesktop.FileManager1"});
  ASSERT_GT(mock, 0);
  const std::string add_method =
      "gdbus call --session --dest org.freedesktop.FileManager1 --object-path "
      "/org/freedesktop/FileManager1 --method org.freedesktop.DBus.Mock.AddMethod "
      "org.freedesktop.FileManager1 ShowItems ass '' '' >/dev/null 2>&1";
  bool ready = false;
  // Up to 100 tries 100 ms apart: the AddMethod call fails until the mock has claimed its name on
  // the bus.
  for (int i = 0; i < 100 && !ready; ++i) {
    ready = std::system(add_method.c_str()) == 0;
    if (!ready) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(ready);
  EXPECT_TRUE(shell::reveal("/srv/Informe final.pdf"));
  stop(mock);
  const std::string calls = read_file(log);
  EXPECT_NE(calls.find("ShowItems"), std::string::npos) << calls;
  EXPECT_NE(calls.find("file:///srv/Informe%20final.pdf"), std::string::npos) << calls;
  // reveal must not also fall back to opening: nothing is opened within 200 ms.
  EXPECT_TRUE(opener_.opened(1, 200ms).empty());
}

TEST_F(OpenerTest, WithoutAFileManagerRevealOpensTheFolder) {
  const stdfs::path folder = opener_.record().parent_path() / "carpeta";
  stdfs::create_directories(folder);
  // GIO hands a local file to the handler as its path.
  EXPECT_TRUE(shell::reveal(folder / "nota.txt"));
  // No service owns the file manager's name on this bus, so reveal opens the parent of nota.txt,
  // which is folder itself.
  EXPECT_EQ(opener_.opened(1), (std::vector<std::string>{folder.string()}));
  opener_.forget();
  EXPECT_TRUE(shell::open_path(folder));
  EXPECT_EQ(opener_.opened(1), (std::vector<std::string>{folder.string()}));
}

}  // namespace
