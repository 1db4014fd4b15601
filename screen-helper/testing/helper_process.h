// A vokra-screen child for tests: $VOKRA_BIN/vokra-screen with the given arguments and
// environment, its standard input and output on pipes held here, its standard error in a file.
// Records and lines are framed by this file's own code, not the helper's, so a framing fault of
// the helper shows as a mismatch instead of agreeing with itself. Timeouts are in milliseconds.
// The child is killed and reaped when the object goes. Thread-compatible.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace helper_testing {

struct TestRecord {
  std::uint8_t kind = 0;
  std::vector<std::uint8_t> payload;
  bool operator==(const TestRecord&) const = default;
};

struct ExitStatus {
  int code = -1;    // the exit code, or -1 when a signal ended the child
  int signal = 0;   // the signal that ended it, or 0
  bool operator==(const ExitStatus&) const = default;
};

class HelperProcess {
 public:
  using Env = std::map<std::string, std::string>;
  using Millis = std::chrono::milliseconds;

  // `env` is the child's whole environment, on top of PATH, HOME, DISPLAY and XAUTHORITY when
  // set here. Aborts the test program when VOKRA_BIN is unset or the child cannot start.
  explicit HelperProcess(const std::vector<std::string>& args, const Env& env = {});
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // Nothing at the end of the output or after the timeout (timed_out() tells which).
  std::optional<TestRecord> read_record(Millis timeout);
  std::optional<std::string> read_line(Millis timeout);  // without "\n"
  bool timed_out() const { return timed_out_; }

  bool write_record(std::uint8_t kind, std::span<const std::uint8_t> payload);
  bool write_line(const std::string& line);  // adds "\n"
  bool write_raw(std::span<const std::uint8_t> bytes);
  void close_stdin();
  void close_stdout();

  // Nothing when the child is still running after the timeout.
  std::optional<ExitStatus> wait_exit(Millis timeout);
  void kill(int sig = 9);

  // Everything the child wrote to standard error so far.
  std::string stderr_text() const;
  // Everything left on standard output until its end (or the timeout).
  std::string read_all_stdout(Millis timeout);
  pid_t pid() const { return pid_; }

 private:
  // Appends to buf_ until it holds `n` bytes; false at the end or the timeout.
  bool fill_to(std::size_t n, std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int in_ = -1;   // the child's standard input
  int out_ = -1;  // the child's standard output
  std::string err_path_;
  std::optional<ExitStatus> exited_;
  std::vector<std::uint8_t> buf_;
  bool timed_out_ = false;
};

}  // namespace helper_testing
