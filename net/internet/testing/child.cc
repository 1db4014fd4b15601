/*
 * Starts a test peer with posix_spawn, using two pipes for its stdin and stdout. start reads the
 * first output line synchronously, then hands the stream to a reader thread. That thread appends
 * later lines to lines_ under mu_ and wakes wait_line through cv_. The destructor stops and reaps
 * the process, closes stdin, then joins the reader, which ends once the child's stdout reaches end
 * of file.
 */
#include "net/internet/testing/child.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace internet::testing {

namespace {

base::Error child_error(std::string text) { return base::Error(std::move(text), base::ErrorKind::io); }

}  // namespace

base::Result<std::unique_ptr<Child>> Child::start(const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  bool keep_lines) {
  std::string path = program;
  // "test-relay" becomes the environment's bin directory or build/bin plus "/test-relay"; "./x" is
  // used as given.
  if (path.find('/') == std::string::npos) {
    const char* bin = std::getenv("VOKRA_BIN");
    path = std::string(bin ? bin : "build/bin") + "/" + program;
  }
  int in[2], out[2];
  if (::pipe(in) != 0) return base::fail(child_error("pipe"));
  // The first pipe pair is closed when the second fails, so no descriptor leaks.
  if (::pipe(out) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return base::fail(child_error("pipe"));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  // The child closes the parent's ends. Otherwise its own copy of the stdin write end would keep
  // it from ever seeing end of file.
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The constructor is private, hence new rather than make_unique.
  std::unique_ptr<Child> c(new Child);
  c->keep_ = keep_lines;
  const int rc = posix_spawn(&c->pid_, path.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  // in_ is set before the rc check so the destructor closes it on failure too.
  c->in_ = in[1];
  if (rc != 0) {
    // -1 keeps stop from signalling a process that never started.
    c->pid_ = -1;
    ::close(out[0]);
    return base::fail(child_error("cannot start " + path));
  }
  FILE* f = ::fdopen(out[0], "r");
  char line[512] = {};
  // Blocks until the child prints. On failure, c is destroyed, which terminates and reaps the
  // child. A first line over 511 characters is cut, and its rest becomes the reader's first line.
  if (!f || !std::fgets(line, sizeof line, f)) {
    if (f) std::fclose(f);
    return base::fail(child_error(program + " printed nothing"));
  }
  c->first_ = line;
  while (!c->first_.empty() && c->first_.back() == '\n') c->first_.pop_back();
  // The raw pointer stays valid because the destructor joins this thread before members go away.
  c->reader_ = std::thread([f, self = c.get()] {
    std::string current;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, f)) {
      current += buf;
      // fgets returns at most 4095 characters per call, so pieces are joined until a newline. A
      // final piece without a newline is dropped.
      if (current.empty() || current.back() != '\n') continue;
      current.pop_back();
      // When lines are not kept, the pipe is still drained so the child never blocks on a full
      // stdout.
      if (self->keep_) {
        std::lock_guard lock(self->mu_);
        self->lines_.push_back(std::move(current));
        self->cv_.notify_all();
      }
      current.clear();
    }
    std::fclose(f);
  });
  return c;
}

void Child::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

Child::~Child() {
  stop();
  if (in_ >= 0) ::close(in_);
  if (reader_.joinable()) reader_.join();
}

void Child::write_line(const std::string& line) {
  const std::string l = line + "\n";
  (void)!::write(in_, l.data(), l.size());
}

std::vector<std::string> Child::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string Child::wait_line(const std::function<bool(const std::string&)>& match,
                             std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  std::string found;
  // Each wake-up rescans all kept lines, so lines kept before the call also count, and the
  // earliest match is returned.
  cv_.wait_for(lock, limit, [&] {
    for (const auto& l : lines_) {
      if (match(l)) {
        found = l;
        return true;
      }
    }
    return false;
  });
  return found;
}

}  // namespace internet::testing
