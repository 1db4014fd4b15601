/*
 * Reads records and lines from one fd through a single buffer whose unread bytes lie between
 * begin_ and end_. fill refills that buffer only once it is empty, and read_exact drains it into a
 * caller's span. read_record and read_line consume from the same window, so calls to the two can
 * be mixed without losing or reordering bytes.
 */
#include "screen-helper/pipe/reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/json/reader.h"

namespace helper_pipe {

base::Result<bool> Stdin::fill() {
  // Buffered bytes are served before any new read, so read(2) runs only on an empty buffer.
  if (begin_ < end_) return true;
  for (;;) {
    const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n > 0) {
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
      return true;
    }
    if (n == 0) return false;
    // Only EINTR retries; end of input gives false and any other failure gives an error.
    if (errno != EINTR) return base::fail(base::Error::io("leer la entrada", errno));
  }
}

base::Result<std::size_t> Stdin::read_exact(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto more = fill();
    if (!more) return base::fail(std::move(more).error());
    if (!*more) break;
    // Takes what is buffered up to the need: with 3 bytes wanted and 10 buffered, n is 3 and 7
    // stay for the next call.
    const std::size_t n = std::min(out.size() - done, end_ - begin_);
    std::memcpy(out.data() + done, buf_.data() + begin_, n);
    begin_ += n;
    done += n;
  }
  return done;
}

base::Result<std::optional<Record>> Stdin::read_record() {
  std::array<std::uint8_t, kHeadSize> head;
  auto got = read_exact(head);
  if (!got) return base::fail(std::move(got).error());
  if (*got < head.size()) return std::nullopt;  // a partial head is dropped with the input
  // Bytes 1 to 4 are the big-endian length: a head of 02 00 00 01 00 gives kind 2 and length 256.
  const std::uint32_t length = (std::uint32_t{head[1]} << 24) | (std::uint32_t{head[2]} << 16) |
                               (std::uint32_t{head[3]} << 8) | head[4];
  if (length > kMaxPayload) {
    return base::fail(base::Error("registro demasiado grande", base::ErrorKind::io));
  }
  // The payload is allocated only after the limit check, so no more than 16 MiB is ever reserved.
  Record record{head[0], std::vector<std::uint8_t>(length)};
  got = read_exact(record.payload);
  if (!got) return base::fail(std::move(got).error());
  if (*got < length) {
    return base::fail(base::Error("fin de la entrada dentro de un registro", base::ErrorKind::io));
  }
  return record;
}

base::Result<std::optional<std::string>> Stdin::read_line() {
  for (;;) {
    std::string line;
    bool too_long = false, ended = false, any = false;
    for (;;) {
      auto more = fill();
      if (!more) return base::fail(std::move(more).error());
      if (!*more) {
        ended = true;
        break;
      }
      any = true;
      const std::uint8_t* from = buf_.data() + begin_;
      const std::uint8_t* to = buf_.data() + end_;
      const std::uint8_t* nl = std::find(from, to, '\n');
      const std::size_t n = static_cast<std::size_t>(nl - from);
      // An over-long line is consumed without being kept, so it costs no memory.
      if (!too_long && line.size() + n > kMaxLine + 1) too_long = true;
      // The + 1 in the test above leaves room for a "\r" that is popped later, so a 65536-byte
      // line ending in "\r\n" is still kept.
      if (!too_long) line.append(reinterpret_cast<const char*>(from), n);
      begin_ += n;
      if (nl != to) {
        // Steps over the newline itself, so the next call starts on the following line.
        ++begin_;
        break;
      }
    }
    // Only an input that ends with no byte read is the end; a last line without "\n" is returned
    // below.
    if (ended && !any) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (too_long || line.size() > kMaxLine) {
      // A skipped over-long last line ends the input; otherwise the loop starts over on the next
      // line.
      if (ended) return std::nullopt;
      continue;
    }
    if (!json::is_valid_utf8(line)) {
      return base::fail(base::Error("línea no es UTF-8", base::ErrorKind::io));
    }
    return line;
  }
}

}  // namespace helper_pipe
