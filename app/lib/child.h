// Running a system tool (gsettings, xdg-mime, update-desktop-database) and reading its answer.
//
// The program is found on PATH by its bare name, started without a shell, with standard input
// on /dev/null, standard error dropped and no descriptor of ours; its standard output is kept
// up to 1 MiB. At the time limit the tool and everything it started are killed. Blocks the
// calling thread until the tool has ended or been killed.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace lib {

inline constexpr std::size_t kToolOutputLimit = 1 << 20;

struct ToolRun {
  int status = -1;  // the exit status; -1 when killed or ended by a signal
  bool timed_out = false;
  std::string out;  // standard output, at most kToolOutputLimit bytes
};

// Fails only when the program cannot be started ("ejecutar <name>", cause the system's error).
base::Result<ToolRun> run_tool(const std::vector<std::string>& argv,
                               std::chrono::milliseconds timeout);

// A long-running child whose standard streams the caller chooses: /dev/null, a pipe to us, or
// our own. It gets no other descriptor of ours. argv[0] is a path used as it is (a bare name is
// relative to the working folder), never looked up on PATH, and no shell takes part.
enum class ChildStream { null, pipe, inherit };

struct ChildStdio {
  ChildStream in = ChildStream::null;
  ChildStream out = ChildStream::null;
  ChildStream err = ChildStream::null;
};

class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept
      : pid_(std::exchange(o.pid_, -1)),
        pidfd_(std::exchange(o.pidfd_, -1)),
        in_(std::exchange(o.in_, -1)),
        out_(std::exchange(o.out_, -1)) {}
  Child& operator=(Child&&) = delete;
  // Closes the pipes still held and waits for the child.
  ~Child();

  int pid() const { return pid_; }
  // The pipe ends (-1 when not piped or taken); take_* hands one over to the caller to close.
  int take_stdin() { return std::exchange(in_, -1); }
  int take_stdout() { return std::exchange(out_, -1); }
  // Closes what is still held and waits: the exit status, -1 when ended by a signal.
  int wait();
  // Without blocking: true once the child has ended (it is then reaped); false while it runs
  // or when the inquiry fails.
  bool try_wait();
  // SIGKILL through the child's pidfd, so a reused pid is never hit; errors are ignored.
  void kill();

 private:
  friend base::Result<Child> spawn_child(const std::vector<std::string>& argv, ChildStdio stdio);
  int pid_ = -1;
  int pidfd_ = -1;
  int in_ = -1;
  int out_ = -1;
};

// "ejecutar <name>" with the system's error when the program cannot be started. A piped
// standard input is raised to 1 MiB where the system allows it.
base::Result<Child> spawn_child(const std::vector<std::string>& argv, ChildStdio stdio);

// Hands a child nobody waits for to one process-wide thread that waits for it, so a child
// dropped while it still runs never stays a zombie and never blocks the caller.
void reap(Child child);

}  // namespace lib
