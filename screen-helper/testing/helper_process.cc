/*
 * Starts vokra-screen from $VOKRA_BIN as a child, with its stdin and stdout on pipes and its
 * stderr in a temporary file. A test can then read length-prefixed records or lines from its
 * output, write records or lines to its input, and wait for it or kill it. Every read goes through
 * fill_to, which polls the output pipe against a deadline and appends to buf_. Bytes read past one
 * record or line therefore stay there for the next call, and the three readers can be mixed.
 * wait_exit caches the status in exited_, which the destructor and kill consult.
 */
#include "screen-helper/testing/helper_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace helper_testing {
namespace {

// Aborts the whole test binary, since a constructor cannot report failure through a return value.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "HelperProcess: %s\n", why.c_str());
  std::abort();
}

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // Clamps a passed deadline to 0, so poll returns at once instead of getting a negative timeout,
  // which means wait forever.
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

HelperProcess::HelperProcess(const std::vector<std::string>& args, const Env& env) {
  // A child that ends while the test still writes to it makes the write fail, not the test.
  ::signal(SIGPIPE, SIG_IGN);
  const char* bin = std::getenv("VOKRA_BIN");
  // An empty VOKRA_BIN counts as unset.
  if (!bin || !*bin) die("VOKRA_BIN is not set");
  const std::string program = std::string(bin) + "/vokra-screen";

  char err_template[] = "/tmp/helper-stderr.XXXXXX";
  const int err_fd = mkstemp(err_template);
  if (err_fd < 0) die("no file for standard error");
  err_path_ = err_template;

  int to_child[2], from_child[2];
  // O_CLOEXEC keeps the test's own pipe ends out of the child. The dup2 file actions below give
  // fds 0 to 2 copies that lack the flag.
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) die("pipe");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);

  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The child's environment is built from scratch: only PATH, HOME, DISPLAY and XAUTHORITY come
  // from the test's environment, and `env` entries override them.
  Env full;
  for (const char* name : {"PATH", "HOME", "DISPLAY", "XAUTHORITY"}) {
    if (const char* v = std::getenv(name)) full[name] = v;
  }
  for (const auto& [k, v] : env) full[k] = v;
  std::vector<std::string> env_s;
  for (const auto& [k, v] : full) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The child starts with SIGPIPE as a program started from a shell has it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &pipe_signal);
  // setsigdefault takes effect only with the POSIX_SPAWN_SETSIGDEF flag.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  const int rc = posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes the child's pipe ends, so the child's exit leaves no writer and the output
  // reads EOF. They are closed even when the spawn fails.
  close(to_child[0]);
  close(from_child[1]);
  close(err_fd);
  if (rc != 0) die("cannot start " + program);
  in_ = to_child[1];
  out_ = from_child[0];
}

// A child whose exit has not been seen is killed and reaped, for up to 10 s, before the
// descriptors and the stderr file go.
HelperProcess::~HelperProcess() {
  if (!exited_) {
    kill(SIGKILL);
    wait_exit(std::chrono::seconds(10));
  }
  close_stdin();
  close_stdout();
  unlink(err_path_.c_str());
}

// Reads until buf_ holds at least n bytes. It returns false on timeout, which sets timed_out_, and
// on EOF, a read error or a closed output. timed_out_ is cleared on each call, so a caller can
// tell a timeout from the end of the output.
bool HelperProcess::fill_to(std::size_t n, std::chrono::steady_clock::time_point deadline) {
  timed_out_ = false;
  while (buf_.size() < n) {
    if (out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    const int r = poll(&p, 1, remaining_ms(deadline));
    if (r == 0) {
      timed_out_ = true;
      return false;
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // One read may take more than n bytes; the surplus stays in buf_.
    std::uint8_t chunk[65536];
    const ssize_t got = ::read(out_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buf_.insert(buf_.end(), chunk, chunk + got);
  }
  return true;
}

// A record is a 1-byte kind, a 4-byte big-endian length and the payload; header bytes 01 00 00 01
// 00 give kind 1 and 256 bytes. On failure, partial bytes stay in buf_, so a later call resumes
// the same record.
std::optional<TestRecord> HelperProcess::read_record(Millis timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!fill_to(5, deadline)) return std::nullopt;
  const std::size_t length = (std::size_t{buf_[1]} << 24) | (std::size_t{buf_[2]} << 16) |
                             (std::size_t{buf_[3]} << 8) | buf_[4];
  if (!fill_to(5 + length, deadline)) return std::nullopt;
  TestRecord r{buf_[0], std::vector<std::uint8_t>(buf_.begin() + 5, buf_.begin() + 5 + length)};
  buf_.erase(buf_.begin(), buf_.begin() + 5 + length);
  return r;
}

std::optional<std::string> HelperProcess::read_line(Millis timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // `scanned` survives each refill, so bytes already searched are not searched again. The newline
  // is dropped, and a final piece without a newline stays in buf_ with nullopt returned.
  std::size_t scanned = 0;
  for (;;) {
    for (; scanned < buf_.size(); ++scanned) {
      if (buf_[scanned] == '\n') {
        std::string line(buf_.begin(), buf_.begin() + scanned);
        buf_.erase(buf_.begin(), buf_.begin() + scanned + 1);
        return line;
      }
    }
    if (!fill_to(buf_.size() + 1, deadline)) return std::nullopt;
  }
}

// Reads until EOF or the deadline and returns everything buffered, including bytes left by earlier
// reads.
std::string HelperProcess::read_all_stdout(Millis timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fill_to(buf_.size() + 1, deadline)) {
  }
  std::string all(buf_.begin(), buf_.end());
  buf_.clear();
  return all;
}

// Loops over partial writes. Since SIGPIPE is ignored, writing to an exited child fails here with
// false rather than ending the test.
bool HelperProcess::write_raw(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (in_ < 0) return false;
    const ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool HelperProcess::write_record(std::uint8_t kind, std::span<const std::uint8_t> payload) {
  const std::size_t n = payload.size();
  // The same 5-byte header that read_record parses.
  std::vector<std::uint8_t> bytes = {kind, static_cast<std::uint8_t>(n >> 24),
                                     static_cast<std::uint8_t>(n >> 16),
                                     static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return write_raw(bytes);
}

bool HelperProcess::write_line(const std::string& line) {
  const std::string text = line + "\n";
  return write_raw({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// -1 marks a closed end, so a second call does nothing; closing stdin gives the child EOF.
void HelperProcess::close_stdin() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void HelperProcess::close_stdout() {
  if (out_ >= 0) close(out_);
  out_ = -1;
}

// Polls waitpid every 5 ms. A signal gives {-1, signal} and a normal exit gives {code, 0}. A
// timeout returns nullopt and leaves the child running; a later call can still wait.
std::optional<ExitStatus> HelperProcess::wait_exit(Millis timeout) {
  if (exited_) return exited_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = WIFSIGNALED(status) ? ExitStatus{-1, WTERMSIG(status)}
                                    : ExitStatus{WEXITSTATUS(status), 0};
      return exited_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void HelperProcess::kill(int sig) {
  // Does nothing once the exit has been reaped, so no signal goes to a pid the system may have
  // given to another process.
  if (!exited_ && pid_ > 0) ::kill(pid_, sig);
}

// Reads the stderr file as it stands, so it also works while the child runs.
std::string HelperProcess::stderr_text() const {
  std::ifstream in(err_path_, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace helper_testing
