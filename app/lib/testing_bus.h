// A session bus of a test suite's own, with a thread running the default main context as the
// application's main loop does, and small helpers to start test doubles and ask the bus.
#pragma once

#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace apptest {

inline pid_t spawn(std::vector<std::string> argv, int out_fd = -1) {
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

inline void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// Standard output of a shell command line.
inline std::string output_of(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

class PrivateBus {
 public:
  // Sets DBUS_SESSION_BUS_ADDRESS; false when no bus could be started.
  bool start() {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    daemon_ = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, fds[1]);
    ::close(fds[1]);
    std::string address;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(fds[0]);
    if (daemon_ <= 0 || address.empty()) return false;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    loop_ = g_main_loop_new(nullptr, FALSE);
    thread_ = std::thread([loop = loop_] { g_main_loop_run(loop); });
    return true;
  }
  ~PrivateBus() {
    if (loop_ != nullptr) {
      g_main_loop_quit(loop_);
      thread_.join();
      g_main_loop_unref(loop_);
    }
    stop(daemon_);
  }

 private:
  pid_t daemon_ = -1;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

// Runs fn on the thread of the default main context and waits for it.
template <class F>
void on_loop(F fn) {
  struct Job {
    F fn;
    GMutex mu;
    GCond cond;
    bool done = false;
  } job{std::move(fn), {}, {}, false};
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        j->fn();
        g_mutex_lock(&j->mu);
        j->done = true;
        g_cond_signal(&j->cond);
        g_mutex_unlock(&j->mu);
        return G_SOURCE_REMOVE;
      },
      &job);
  g_mutex_lock(&job.mu);
  while (!job.done) g_cond_wait(&job.cond, &job.mu);
  g_mutex_unlock(&job.mu);
}

}  // namespace apptest
