/*
 * Starts pulseaudio in a fresh temporary folder, polls it with pactl until it answers, sets its
 * default source and only then points this process's PULSE_SERVER at it; the destructor stops it,
 * restores the variable and removes the folder. run() and start() pass the address themselves, so
 * they reach this server whatever PULSE_SERVER holds.
 */
#include "screen-helper/testing/pulse_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "screen-helper/testing/spawn.h"

namespace helper_testing {
namespace {

[[noreturn]] void pulse_die(const std::string& why) {
  std::fprintf(stderr, "PulseServer: %s\n", why.c_str());
  std::abort();
}

// `pactl info` against `address`, quietly: it fails until the server listens.
bool answers(const std::string& address) {
  // Standard output and error go to /dev/null so the repeated polls stay silent.
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  const pid_t pid = spawn({"pactl", "info"}, {"PULSE_SERVER=" + address}, &quiet);
  posix_spawn_file_actions_destroy(&quiet);
  if (pid < 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A failed start, a signal or a nonzero exit all count as not answering.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

PulseServer::PulseServer() {
  char dir_template[] = "/tmp/pulse-server.XXXXXX";
  if (!mkdtemp(dir_template)) pulse_die("no private folder");
  dir_ = dir_template;
  std::filesystem::create_directories(dir_ + "/home");
  std::filesystem::create_directories(dir_ + "/run");
  chmod((dir_ + "/run").c_str(), 0700);
  // pulseaudio puts its native socket under XDG_RUNTIME_DIR, which is set to dir_/run below.
  address_ = "unix:" + dir_ + "/run/pulse/native";

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, (dir_ + "/pulseaudio.log").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // --daemonize=no keeps pid_ the server itself, so stop() and kill_now() reach it; -n loads no
  // default script, so only the listed modules exist; the idle and exit options keep it running
  // with no clients.
  pid_ = spawn({"pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1", "--disallow-exit",
                "--load=module-native-protocol-unix",
                "--load=module-null-sink sink_name=test_spk rate=48000",
                "--load=module-null-sink sink_name=test_mic rate=44100", "--log-target=stderr"},
               {"HOME=" + dir_ + "/home", "XDG_RUNTIME_DIR=" + dir_ + "/run",
                "DBUS_SESSION_BUS_ADDRESS=disabled:"},
               &actions);
  posix_spawn_file_actions_destroy(&actions);
  if (pid_ < 0) pulse_die("cannot start pulseaudio");

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!answers(address_)) {
    // A server that ended at start is reaped here and pid_ cleared before aborting.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      pulse_die("pulseaudio ended at start; see " + dir_ + "/pulseaudio.log");
    }
    if (std::chrono::steady_clock::now() > deadline) pulse_die("pulseaudio does not answer");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The member run() is needed because PULSE_SERVER is set only after this, so a start that aborts
  // leaves this process's environment untouched.
  if (run({"pactl", "set-default-source", "test_mic.monitor"}) != 0) {
    pulse_die("cannot set the default source");
  }
  if (const char* p = std::getenv("PULSE_SERVER")) previous_ = p;
  setenv("PULSE_SERVER", address_.c_str(), 1);
}

PulseServer::~PulseServer() {
  // stop() does nothing when kill_now() has already set pid_ to -1.
  stop(pid_);
  if (previous_) {
    setenv("PULSE_SERVER", previous_->c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void PulseServer::kill_now() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

int PulseServer::run(const std::vector<std::string>& argv) const {
  return helper_testing::run(argv, {"PULSE_SERVER=" + address_});
}

pid_t PulseServer::start(const std::vector<std::string>& argv) const {
  return spawn(argv, {"PULSE_SERVER=" + address_});
}

}  // namespace helper_testing
