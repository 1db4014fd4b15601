// A private PulseAudio server for one test, never the machine's sound system: HOME and
// XDG_RUNTIME_DIR in a temporary folder, two null sinks (test_spk at 48000 Hz, test_mic at
// 44100 Hz, whose monitor is the default source), only the native protocol besides. While the
// object lives this process's PULSE_SERVER names it (restored when it goes); clients started
// through run() use it too. The server is stopped by its pid and waited for. Aborts the test
// program when it cannot be started. Thread-compatible.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace helper_testing {

class PulseServer {
 public:
  PulseServer();
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  const std::string& address() const { return address_; }  // "unix:DIR/pulse/native"
  pid_t pid() const { return pid_; }

  // Runs a client (pactl, parec, pacat...) against this server to its end; its exit status.
  int run(const std::vector<std::string>& argv) const;
  // Starts a client against this server; stop it with helper_testing::stop.
  pid_t start(const std::vector<std::string>& argv) const;

  // Ends the server now (KILL), as a crash would; the destructor then only cleans up.
  void kill_now();

 private:
  std::string dir_;
  std::string address_;
  std::optional<std::string> previous_;  // this process's PULSE_SERVER before
  pid_t pid_ = -1;
};

}  // namespace helper_testing
