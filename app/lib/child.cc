#include "app/lib/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

extern char** environ;

namespace lib {
namespace {

using Clock = std::chrono::steady_clock;

int exit_status(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : -1; }

// Waits for the tool until `deadline`, then kills its group; a tool that closed its output
// early is bounded as well.
ToolRun finish(pid_t pid, Clock::time_point deadline, ToolRun run) {
  int st = 0;
  for (;;) {
    const pid_t r = run.timed_out ? 0 : ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      run.status = exit_status(st);
      return run;
    }
    if (r < 0 && errno != EINTR) return run;
    if (run.timed_out || Clock::now() >= deadline) break;
    ::usleep(10000);
  }
  run.timed_out = true;
  ::kill(-pid, SIGKILL);
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  run.status = -1;
  return run;
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

base::Result<ToolRun> run_tool(const std::vector<std::string>& argv,
                               std::chrono::milliseconds timeout) {
  if (argv.empty()) return base::fail(base::Error("ejecutar: sin programa"));
  const std::string what = "ejecutar " + argv[0];
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return base::fail(base::Error::io(what, errno));

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  // Nothing of ours (stores, sockets, the instance lock) reaches the tool.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  // A group of its own, so that the time limit also kills what the tool started.
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0].c_str(), &setup.actions, &setup.attr, args.data(),
                                environ);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return base::fail(base::Error::io(what, rc));
  }

  ToolRun run;
  const auto deadline = Clock::now() + timeout;
  char buf[8192];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      run.timed_out = true;
      break;
    }
    pollfd p{pipe_fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;  // the next round sees the deadline
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of output: the tool, and whatever holds its output, is done
    const std::size_t room = kToolOutputLimit - run.out.size();
    run.out.append(buf, std::min(room, static_cast<std::size_t>(n)));
  }
  ::close(pipe_fds[0]);
  return finish(pid, deadline, std::move(run));
}

}  // namespace lib
