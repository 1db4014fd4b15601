/*
 * Starts child processes through posix_spawn in two ways: run_tool runs a short tool to
 * completion, collecting its output under a deadline and killing its process group, while
 * spawn_child returns a Child that owns the pid, a pidfd when the kernel gives one, and the
 * parent's pipe ends. A Child is waited for by wait(), by its destructor or, through reap(), on
 * one detached thread, so that no exited child stays a zombie. Each descriptor from 3 upward is
 * closed in the child.
 */
#include "app/lib/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

extern char** environ;

namespace lib {
namespace {

using Clock = std::chrono::steady_clock;

// A child ended by a signal has no exit code, so it is reported as -1, the same as a killed tool.
int exit_status(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : -1; }

// Waits for the tool until `deadline`, then kills its group; a tool that closed its output
// early is bounded as well.
ToolRun finish(pid_t pid, Clock::time_point deadline, ToolRun run) {
  int st = 0;
  for (;;) {
    // Once the read loop has already timed out, waitpid is skipped and the code goes straight to
    // the kill below.
    const pid_t r = run.timed_out ? 0 : ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      run.status = exit_status(st);
      return run;
    }
    // Any error other than EINTR, such as ECHILD, ends the wait and leaves status at -1.
    if (r < 0 && errno != EINTR) return run;
    // The output may close before the tool exits, so polling every 10 ms goes on only until the
    // same deadline that bounded the read.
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

// Ties the init and destroy calls of the spawn attributes and file actions to scope, so every
// early return releases them.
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

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Child::~Child() {
  // Without this wait an unreaped child would stay a zombie; the destructor blocks until the child
  // ends.
  if (pid_ >= 0) wait();
  close_fd(pidfd_);
}

int Child::wait() {
  close_fd(in_);
  close_fd(out_);
  // The pipes are closed before the wait, so a child reading its stdin sees end of input and can
  // exit.
  if (pid_ < 0) return -1;
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  close_fd(pidfd_);
  return exit_status(st);
}

bool Child::try_wait() {
  if (pid_ < 0) return true;
  siginfo_t info{};
  // With a pidfd the query cannot reach a different process that reused the pid; without one it
  // falls back to the plain pid.
  const int rc = pidfd_ >= 0 ? ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG)
                             : ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG);
  // With WNOHANG, si_pid stays 0 while the child still runs, so zero-initialising info is what
  // tells the two cases apart.
  if (rc != 0 || info.si_pid == 0) return false;
  pid_ = -1;
  close_fd(pidfd_);
  return true;
}

void Child::kill() {
  if (pid_ < 0) return;
  if (pidfd_ >= 0) {
    ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
  } else {
    ::kill(pid_, SIGKILL);
  }
}

namespace {

struct Reaper {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Child> queue;
};

}  // namespace

// A Child with no pid has nothing to reap. The static Reaper and its thread are created once, on
// the first call, and C++ makes that start-up thread-safe. Each queued Child is moved out under
// the lock and waited on after unlocking, so new hand-offs never wait behind a slow child.
void reap(Child child) {
  if (child.pid() < 0) return;
  static Reaper* r = [] {
    auto* made = new Reaper;  // lives as long as the process, like its thread
    std::thread([made] {
      for (;;) {
        std::unique_lock lock(made->mu);
        made->cv.wait(lock, [made] { return !made->queue.empty(); });
        Child c = std::move(made->queue.front());
        made->queue.pop_front();
        lock.unlock();
        c.wait();
      }
    }).detach();
    return made;
  }();
  {
    std::lock_guard lock(r->mu);
    r->queue.push_back(std::move(child));
  }
  r->cv.notify_one();
}

base::Result<Child> spawn_child(const std::vector<std::string>& argv, ChildStdio stdio) {
  if (argv.empty()) return base::fail(base::Error("ejecutar: sin programa"));
  const std::string what = "ejecutar " + argv[0];
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fd : {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1]}) close_fd(*fd);
  };
  // The pipes are O_CLOEXEC, so only the dup2 copies placed on 0 and 1 survive the exec; a dup2
  // copy does not carry the flag.
  if ((stdio.in == ChildStream::pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) ||
      (stdio.out == ChildStream::pipe && ::pipe2(out_pipe, O_CLOEXEC) != 0)) {
    const int e = errno;
    close_all();
    return base::fail(base::Error::io(what, e));
  }
  SpawnSetup setup;
  auto place = [&](ChildStream kind, int target, int pipe_end, int null_mode) {
    if (kind == ChildStream::null) {
      posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", null_mode, 0);
    } else if (kind == ChildStream::pipe) {
      posix_spawn_file_actions_adddup2(&setup.actions, pipe_end, target);
    }
  };
  // ChildStream::inherit adds no action, so that stream stays the one the parent has.
  place(stdio.in, 0, in_pipe[0], O_RDONLY);
  place(stdio.out, 1, out_pipe[1], O_WRONLY);
  place(stdio.err, 2, -1, O_WRONLY);
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &setup.actions, &setup.attr, args.data(), environ);
  // The parent closes its copies of the child's ends; otherwise our own write end would keep the
  // stdout pipe open and the reader would never see end of file.
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  if (rc != 0) {
    close_all();
    return base::fail(base::Error::io(what, rc));
  }
  Child child;
  child.pid_ = pid;
  // pidfd_open can fail and return -1; kill() and try_wait() then fall back to the plain pid.
  child.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // Peer media is written synchronously: a roomier pipe keeps writers from blocking on a
  // helper that is briefly busy. Refused sizes leave the default.
  if (in_pipe[1] >= 0) ::fcntl(in_pipe[1], F_SETPIPE_SZ, 1 << 20);
  // The Child now owns the parent ends, which are closed by wait() or handed over by take_*.
  child.in_ = in_pipe[1];
  child.out_ = out_pipe[0];
  return child;
}

base::Result<ToolRun> run_tool(const std::vector<std::string>& argv,
                               std::chrono::milliseconds timeout) {
  if (argv.empty()) return base::fail(base::Error("ejecutar: sin programa"));
  const std::string what = "ejecutar " + argv[0];
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return base::fail(base::Error::io(what, errno));

  SpawnSetup setup;
  // Standard input comes from /dev/null and standard error goes there too, so a tool that prompts
  // or writes errors can never block on us.
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  // Nothing of ours (stores, sockets, the instance lock) reaches the tool.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  // A group of its own, so that the time limit also kills what the tool started.
  posix_spawnattr_setpgroup(&setup.attr, 0);
  // setpgroup with 0 only takes effect with this flag, and it makes the tool's pid its group id,
  // which finish() uses for the kill.
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp looks the bare name up on PATH, unlike spawn_child, which uses argv[0] as a path.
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
    // The time left is taken again each round, so repeated wake-ups never stretch the total past
    // the deadline.
    if (left <= 0) {
      run.timed_out = true;
      break;
    }
    pollfd p{pipe_fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    // A poll that times out also comes back here; the next round finds no time left and marks the
    // run as timed out.
    if (ready <= 0) continue;  // the next round sees the deadline
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of output: the tool, and whatever holds its output, is done
    // Past the limit, room is 0 and nothing more is stored, but reading goes on so the tool never
    // blocks on a full pipe; 3,000,000 bytes still end with 1,048,576 kept.
    const std::size_t room = kToolOutputLimit - run.out.size();
    run.out.append(buf, std::min(room, static_cast<std::size_t>(n)));
  }
  ::close(pipe_fds[0]);
  return finish(pid, deadline, std::move(run));
}

}  // namespace lib
