/*
 * Runs the x_windows program as a child process connected by two pipes. Commands go to its
 * standard input one line at a time, and answers are read from its standard output against a
 * deadline, buffered in buf_. Only new and clicks produce answers, so make and clicks each read
 * the one line their own command causes. The destructor closes the child's input before calling
 * stop on its pid.
 */
#include "screen-helper/testing/x_windows_client.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "screen-helper/testing/spawn.h"

namespace helper_testing {

XWindows::XWindows(const std::string& display) {
  int to_child[2], from_child[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. The descriptors that dup2 places
  // at 0 and 1 do not carry that flag, so the child keeps them.
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  // Beside the test program that runs it.
  const std::string program =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "x_windows").string();
  pid_ = spawn({program}, {"DISPLAY=" + display}, &actions);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends so that reading out_ sees end of file once the child exits,
  // and so the child sees end of input when in_ closes.
  close(to_child[0]);
  close(from_child[1]);
  in_ = to_child[1];
  out_ = from_child[0];
  if (pid_ < 0) {
    std::fprintf(stderr, "XWindows: cannot start %s\n", program.c_str());
    std::abort();
  }
}

XWindows::~XWindows() {
  close(in_);
  close(out_);
  stop(pid_);
}

void XWindows::send(const std::string& line) {
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(in_, text.data() + done, text.size() - done);
    // A failed write gives up silently; the lost line shows up later as a missing answer.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::optional<std::string> XWindows::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (const auto end = buf_.find('\n'); end != std::string::npos) {
      std::string line = buf_.substr(0, end);
      buf_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The remaining time is recomputed each pass, so partial reads never extend the total wait
    // past timeout.
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupted poll loops back to the deadline check.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[512];
    const ssize_t n = read(out_, chunk, sizeof chunk);
    // End of file means the child is gone.
    if (n <= 0) return std::nullopt;
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
}

xcb_window_t XWindows::make(const std::string& args) {
  send("new " + args);
  const auto line = read_line(std::chrono::seconds(10));
  if (!line) return 0;
  std::istringstream in(*line);
  std::string word, name;
  unsigned long id = 0;
  in >> word >> name >> id;
  // Expects "id NAME XID"; any other first word gives 0.
  return word == "id" ? static_cast<xcb_window_t>(id) : 0;
}

int XWindows::clicks(const std::string& name) {
  send("clicks " + name);
  const auto line = read_line(std::chrono::seconds(10));
  // -1 when no answer arrived within ten seconds or the child ended.
  if (!line) return -1;
  std::istringstream in(*line);
  std::string word, got;
  int n = -1;
  in >> word >> got >> n;
  return n;
}

}  // namespace helper_testing
