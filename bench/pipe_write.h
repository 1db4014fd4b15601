// For benchmarks that feed a pipe: one whole buffer written, or the run aborted.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace bench {

inline void write_all(int fd, std::string_view r) {
  std::size_t off = 0;
  while (off < r.size()) {
    const ssize_t n = ::write(fd, r.data() + off, r.size() - off);
    if (n <= 0) std::abort();
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace bench
