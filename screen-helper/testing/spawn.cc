/*
 * Starts programs on PATH with an environment built from this process's own, waits for them and
 * stops them by pid.
 */
#include "screen-helper/testing/spawn.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <thread>

extern char** environ;

namespace helper_testing {

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra,
            posix_spawn_file_actions_t* actions) {
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const std::string& x : extra) {
      // Entries match by name including the '=', so "DISPLAY=:5" in extra drops an inherited
      // "DISPLAY=:0" but not "DISPLAYX=1".
      if (entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1)) replaced = true;
    }
    if (!replaced) env_s.emplace_back(entry);
  }
  env_s.insert(env_s.end(), extra.begin(), extra.end());
  std::vector<char*> envp, args;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  // posix_spawnp takes non-const char pointers, so argv is copied; env_s and argv_copy keep every
  // string alive through the call.
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], actions, nullptr, args.data(), envp.data()) != 0) return -1;
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  // 200 polls 10 ms apart give the 2 s grace before KILL.
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

int run(const std::vector<std::string>& argv, const std::vector<std::string>& extra) {
  const pid_t pid = spawn(argv, extra);
  if (pid < 0) return -1;
  int status = 0;
  // Retries the wait when a signal interrupts it.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace helper_testing
