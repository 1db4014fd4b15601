// The writer of helper records and JSON lines on standard output (or any fd, for tests).
// A record goes out as one writev loop over its head and its parts, so a video payload is not
// copied behind its header, or as one write(2) when it was built behind room for its head; it
// leaves the process at once (there is no stdio buffer to flush). One lock keeps records and
// lines of different threads whole. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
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

  // Writes as much of the record as the output takes without waiting for its reader, and
  // returns how many of its bytes went out: all, none, or a part. A record cut short must be
  // finished with finish_record; until then every other write to this output waits, so that
  // nothing lands inside it. A queue uses this to write on its producer's thread instead of
  // waking its writer for a record the pipe takes at once. Where the system cannot write
  // without waiting call by call (RWF_NOWAIT), the record goes out whole when the output is a
  // pipe holding nothing unread with room for it, and otherwise not at all.
  base::Result<std::size_t> write_record_now(std::uint8_t kind, FramedPayload& payload);
  // The rest of a record write_record_now cut short, from byte `done` of it on; may wait.
  base::Result<void> finish_record(FramedPayload& payload, std::size_t done);

 private:
  // Writes `pieces` from byte `done` of their sum on.
  base::Result<void> write_all(std::span<const Bytes> pieces, std::size_t done);
  // mu_, once no record is cut short.
  std::unique_lock<std::mutex> lock_whole();
  // Writes `record` from byte `done` on; mu_ held.
  base::Result<void> write_from(std::span<const std::uint8_t> record, std::size_t done);
  // True when `bytes` written now cannot wait: the output is a pipe holding nothing unread,
  // whose pages are then all free for them.
  bool takes_without_waiting(std::size_t bytes) const;

  int fd_;
  std::mutex mu_;
  std::condition_variable whole_;  // no record is cut short any more
  bool cut_ = false;               // write_record_now left a record unfinished
  bool nowait_ = true;             // RWF_NOWAIT works on this output, until it fails as unknown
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
