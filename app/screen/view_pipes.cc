#include "app/screen/view_pipes.h"

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <unistd.h>

#include <utility>

#include <glib.h>

namespace screen {
namespace {

// A helper that has stopped reading must end this writer with EPIPE, not the application
// with SIGPIPE: the signal is blocked on this thread, and one it raised is taken back.
void ignore_sigpipe_here() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void drop_pending_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  const timespec zero{0, 0};
  while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
  }
}

bool write_all(int fd, const std::string& buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::write(fd, buf.data() + done, buf.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      drop_pending_sigpipe();
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

void view_writer(std::shared_ptr<base::sync::Channel<std::string>> in, int fd,
                 std::shared_ptr<std::atomic<bool>> input_closed) {
  ignore_sigpipe_here();
  while (auto buf = in->receive()) {
    if (!write_all(fd, *buf)) break;
  }
  input_closed->store(true);
  in->close();
  ::close(fd);
}

void view_reader(int fd, std::shared_ptr<base::sync::Channel<json::Value>> out) {
  LineSplitter lines;
  char buf[8192];
  bool gone = false;
  auto take_line = [&](std::string line) -> bool {  // false: stop reading
    if (!g_utf8_validate(line.data(), static_cast<gssize>(line.size()), nullptr)) return false;
    auto value = json::Value::from_str(line);
    if (!value) return true;
    if (!out->try_send(std::move(*value))) {
      gone = true;
      return false;
    }
    return true;
  };
  bool reading = true;
  while (reading) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reading = lines.feed(std::string_view(buf, static_cast<std::size_t>(n)), take_line);
  }
  // A last line without "\n" still counts once the output has ended.
  if (reading) {
    if (auto last = lines.rest()) take_line(std::move(*last));
  }
  ::close(fd);
  if (!gone) {
    json::Value closed = json::Value::object();
    closed.set("ev", "closed");
    out->try_send(std::move(closed));
  }
  out->close();
}

}  // namespace screen
