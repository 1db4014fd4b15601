/*
 * Reads a file into a Secret without an intermediate buffer. It opens the file, takes its size
 * with fstat, and reads at most min(size, max_len) bytes, retrying after EINTR and stopping at end
 * of file. A missing file is not an error and gives an empty optional; other failures close the
 * descriptor and return an I/O error. If the file turned out shorter than its stat size, the bytes
 * read are copied into a smaller Secret.
 */
#include "base/crypto/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace crypto {

base::Result<std::optional<Secret>> read_secret_file(const std::filesystem::path& path,
                                                     std::size_t max_len) {
  // O_CLOEXEC keeps the descriptor from leaking into child processes started with exec.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file returns success with no value, so callers can tell "absent" apart from
    // "unreadable".
    if (errno == ENOENT) return std::optional<Secret>();
    return base::fail(base::Error::io("leer " + path.string(), errno));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return base::fail(base::Error::io("leer " + path.string(), err));
  }
  // Bytes past max_len are never read: a 100-byte file with max_len 32 gives 32 bytes.
  const std::size_t cap = std::min(static_cast<std::size_t>(st.st_size), max_len);
  Secret buf(cap);
  std::size_t got = 0;
  while (got < cap) {
    const ssize_t n = ::read(fd, buf.data() + got, cap - got);
    // A read interrupted by a signal is retried instead of failing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return base::fail(base::Error::io("leer " + path.string(), err));
    }
    // End of file came before the stat size was reached, because the file shrank after fstat.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got == cap) return std::optional<Secret>(std::move(buf));
  // For example, cap 32 and got 20 gives a 20-byte Secret. The 32-byte buffer is zeroed when it
  // goes out of scope.
  return std::optional<Secret>(Secret(buf.span().first(got)));
}

}  // namespace crypto
