// The call engine's standard output: every record the engine's threads produce goes through one
// writer thread, "salida", fed by two bounded queues under one mutex. Urgent records (events,
// audio) always leave before queued video, so voice is never held up behind pictures; a full
// queue refuses the new record instead of blocking its producer, which keeps memory bounded
// however slowly the application reads. While the writer waits with both queues empty, a record
// goes to the pipe on its producer's thread, as far as the pipe takes it without waiting:
// waking the writer would cost more than the write. What the pipe does not take waits in the
// queue, or, for a record the pipe took only in part, is finished by the writer before anything
// else. Before start() every record is written at once on the caller's thread. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/json/value.h"
#include "base/result.h"
#include "screen-helper/pipe/writer.h"

namespace call::out {

inline constexpr std::size_t kUrgentLimit = 256;
inline constexpr std::size_t kVideoLimit = 60;

// Queued records are built behind room for their heads, so that "salida" writes each with one
// write(2).
struct OutRecord {
  std::uint8_t kind = 0;
  helper_pipe::FramedPayload payload;
};

// The two queues and their one writer, over any Output (the process's is standard output).
class OutQueues {
 public:
  explicit OutQueues(helper_pipe::Output& out) : out_(out) {}
  OutQueues(const OutQueues&) = delete;
  OutQueues& operator=(const OutQueues&) = delete;

  // False, with the payload dropped, when the chosen queue is at its limit.
  bool send(std::uint8_t kind, helper_pipe::FramedPayload payload, bool urgent);
  // The same for a payload built without the room (small ones: it is copied behind it).
  bool send(std::uint8_t kind, std::span<const std::uint8_t> payload, bool urgent) {
    return send(kind, helper_pipe::FramedPayload::of(payload), urgent);
  }
  // Waits for the next record, urgent first, and writes it outside the lock.
  base::Result<void> write_next();
  // write_next forever; a failed write (the application closed the pipe) ends the process
  // with status 0 at once: detached threads must not meet destructors.
  [[noreturn]] void writer_loop();
  // Waits until every urgent record queued so far has been written, at most `timeout`; false
  // when the time ran out. The engine's last event is written after its earlier ones this way.
  bool drain_urgent(std::chrono::milliseconds timeout);

 private:
  helper_pipe::Output& out_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable idle_;  // a write has ended
  bool writing_ = false;          // a record is being written, by the writer or a producer
  bool writer_waiting_ = false;   // write_next waits for a record
  std::optional<base::Error> failed_;  // a producer's write failed; write_next reports it
  // A record a producer began whose rest the pipe did not take, and how much of it went out.
  std::optional<OutRecord> cut_;
  std::size_t cut_done_ = 0;
  std::deque<OutRecord> urgent_;
  std::deque<OutRecord> video_;
};

// Creates the process's queues over standard output, once, and starts "salida" detached. When
// the thread cannot start the process ends with "hilo de salida: " and the system's text.
void start();

// Through the process's queues, or written directly before start() (true when that write
// succeeded). The payload is consumed either way.
bool send(std::uint8_t kind, helper_pipe::FramedPayload payload, bool urgent);
inline bool send(std::uint8_t kind, std::span<const std::uint8_t> payload, bool urgent) {
  return send(kind, helper_pipe::FramedPayload::of(payload), urgent);
}

// OutQueues::drain_urgent on the process's queues; true at once before start().
bool drain_urgent(std::chrono::milliseconds timeout);

}  // namespace call::out

namespace call {

inline constexpr int kEventAttempts = 20;
inline constexpr int kEventRetryMillis = 10;

// One HelperEvent as a kind-2 urgent record, members in key order (an event that cannot be
// serialised goes as an empty record). A refused attempt is retried after 10 ms, 20 attempts in
// all, so a caller waits at most about 200 ms; then the event is dropped without a word.
void send_event(const json::Value& event);
// The same through `send` (a test's queue); returns the number of attempts made.
int send_event_with(const json::Value& event,
                    const std::function<bool(std::vector<std::uint8_t>)>& send);

}  // namespace call
