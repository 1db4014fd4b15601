// The writer of helper records and JSON lines on standard output (or any fd, for tests).
// A record goes out as one writev loop over its head and its parts, so a video payload is not
// copied behind its header, or as one write(2) when it was built behind room for its head; it
// leaves the process at once (there is no stdio buffer to flush). One lock keeps records and
// lines of different threads whole. Thread-safe.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string_view>

#include "base/result.h"
#include "screen-helper/pipe/record.h"

namespace helper_pipe {

using Bytes = std::span<const std::uint8_t>;

class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // One record whose payload is the parts one after the other. The length is their sum; it
  // is not checked against the 16 MiB limit. Returns the first write error ("escribir la
  // salida" with the system's reason, EPIPE once the reader is gone); a record cut short by
  // an error leaves the stream unusable.
  base::Result<void> write_record(std::uint8_t kind, std::span<const Bytes> parts);
  base::Result<void> write_record(std::uint8_t kind, std::initializer_list<Bytes> parts) {
    return write_record(kind, std::span<const Bytes>(parts.begin(), parts.size()));
  }
  // The same with the head written into the payload's room; `payload` is left as it was but
  // for that room.
  base::Result<void> write_record(std::uint8_t kind, FramedPayload& payload);
  // `text` and "\n".
  base::Result<void> write_line(std::string_view text);
  // True when `bytes` written now cannot wait for the reader: the output is a pipe holding
  // nothing unread, with room for them all. A queue uses it to write on its producer's thread
  // instead of waking its writer for a record the pipe takes at once.
  bool takes_without_waiting(std::size_t bytes) const;

 private:
  // Writes `pieces` from byte `done` of their sum on.
  base::Result<void> write_all(std::span<const Bytes> pieces, std::size_t done);

  int fd_;
  std::mutex mu_;
};

// The Output over fd 1, never destroyed (threads still writing at exit find it whole).
Output& output();

inline base::Result<void> write_record(std::uint8_t kind, std::initializer_list<Bytes> parts) {
  return output().write_record(kind, parts);
}
inline base::Result<void> write_record(std::uint8_t kind, std::span<const Bytes> parts) {
  return output().write_record(kind, parts);
}
inline base::Result<void> write_line(std::string_view text) { return output().write_line(text); }

}  // namespace helper_pipe
