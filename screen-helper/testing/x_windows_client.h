// The test client x_windows (built beside the test programs) as a child of a test: commands
// written to it, its answers read back. Killed and reaped when the object goes.
#pragma once

#include <sys/types.h>
#include <xcb/xcb.h>

#include <chrono>
#include <optional>
#include <string>

namespace helper_testing {

class XWindows {
 public:
  // On `display` (":N"); aborts the test program when it cannot start.
  explicit XWindows(const std::string& display);
  ~XWindows();
  XWindows(const XWindows&) = delete;
  XWindows& operator=(const XWindows&) = delete;

  // `new NAME ...`: the window's XID, or 0 when no answer came.
  xcb_window_t make(const std::string& args);
  void send(const std::string& line);
  // `clicks NAME`; also a barrier: the commands before it have reached the server.
  int clicks(const std::string& name);

 private:
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
};

}  // namespace helper_testing
