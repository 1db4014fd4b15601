/*
 * Standard-stream helpers for every command: writers that finish partial writes, a stdin reader,
 * error and usage reporters returning exit codes 1 and 2, and the host name.
 */
#include "tools/vokra-core-tool/tool.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

namespace tool {
namespace {

// Retries on EINTR and after short writes; any other error drops the rest silently.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  // One byte is kept back so the array's last zero still ends a truncated name.
  if (::gethostname(name, sizeof name - 1) != 0) return std::string(kOsName);
  return name;
}

std::string read_stdin() {
  std::string out;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void write_out(std::string_view bytes) { write_all(1, bytes); }

void write_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  write_all(1, line);
}

void write_err(std::string_view bytes) { write_all(2, bytes); }

int fail(const base::Error& e) {
  write_all(2, e.display() + "\n");
  return 1;
}

// Yields e.g. "usage: vokra-core-tool sync [--timeout S]"; an empty usage adds no space.
int usage(const Command& c) {
  std::string text = "usage: vokra-core-tool ";
  text += c.name;
  if (!c.usage.empty()) {
    text += ' ';
    text += c.usage;
  }
  write_all(2, text + "\n");
  return 2;
}

}  // namespace tool
