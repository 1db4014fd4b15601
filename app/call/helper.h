// The call's media helper (vokra-screen in its call mode) as the application runs it: its
// process-wide slot, its start and readiness wait, the records written to it and its stop.
//
// Writes happen on the calling thread, one whole record under the input holder's lock; the
// slot's lock is held only to copy the holder's handle, never while writing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/lib/child.h"
#include "app/shell/app_handle.h"
#include "base/json/value.h"
#include "base/result.h"
#include "base/sync/lock_rank.h"

namespace call {

struct HelperProcess;

// The write end of a helper's standard input, until it is closed.
class InputHolder {
 public:
  explicit InputHolder(int fd) : fd_(fd) {}
  InputHolder(const InputHolder&) = delete;
  InputHolder& operator=(const InputHolder&) = delete;
  ~InputHolder();

  // One whole record or line; nothing once closed. A failed write (a helper that died gives
  // EPIPE) is ignored.
  void write(std::string_view bytes);
  void close();

 private:
  friend void stop_child(InputHolder&, HelperProcess&, std::string_view);
  // Inside the share-helper slot's lock, when a share line is written; nothing inside it.
  base::sync::RankedMutex mu_{base::sync::Rank::helper_input};
  int fd_;
};

// A helper process behind its own lock; a process still running when the last handle goes is
// handed to lib::reap.
struct HelperProcess {
  explicit HelperProcess(lib::Child c) : child(std::move(c)) {}
  ~HelperProcess();
  base::sync::RankedMutex mu{base::sync::Rank::leaf};
  lib::Child child;
};

struct MediaHelper {
  std::shared_ptr<HelperProcess> child;
  std::shared_ptr<InputHolder> input;
  // Set once the call node runs: only then is captured media forwarded to it.
  std::shared_ptr<std::atomic<bool>> send_media = std::make_shared<std::atomic<bool>>(false);
};

struct ShareHelper {
  std::shared_ptr<HelperProcess> child;
  std::shared_ptr<InputHolder> input;
};

// {"cmd":"stop"} as the media helper's record: 19 bytes, no line feed.
inline constexpr std::string_view kStopRecord{"\x02\x00\x00\x00\x0e{\"cmd\":\"stop\"}", 19};

// From then on a write to a helper that died fails with EPIPE instead of ending the process.
void ignore_sigpipe();

// The running media helper, or null.
std::shared_ptr<MediaHelper> media_helper();
// Empties the slot and hands its helper over only when the slot holds exactly `own`.
// (A weak handle keeps the helper's address from being reused while it is compared.)
std::shared_ptr<MediaHelper> take_media_helper_if(const std::weak_ptr<MediaHelper>& own);

// The helper's arguments after its path: "call", "--cam" "off" without a camera, "--fake" in a
// test instance unless VOKRA_CALL_FAKE is exactly "0".
std::vector<std::string> helper_args(bool camera);

// Makes sure a media helper runs and has said it is ready. Fails with "no_helper",
// "helper: " and the system's text, the system's text alone (no output thread), or
// "helper_timeout".
boost::asio::awaitable<base::Result<void>> start_helper(shell::AppHandle app, bool camera);

// Stops the media helper if one runs; nothing otherwise.
boost::asio::awaitable<void> stop_helper();

// The errno a test asked the next helper thread start to fail with, taken once; 0 otherwise.
int thread_start_failure();

// Blocking: polls the process for its end, kills it when the polls run out, and waits.
void wait_or_kill(HelperProcess& child);

// Blocking: the stop of every helper. Writes `stop_bytes` (shorter than PIPE_BUF) when the
// input has room, closes it and waits or kills. A writer stuck on a helper that stopped
// reading holds the input: then the helper is killed first, which frees the writer.
void stop_child(InputHolder& input, HelperProcess& child, std::string_view stop_bytes);

// An encoded record, or `command` as a kind-2 record, to the running media helper; nothing
// while none runs.
void send_record(std::string_view record);
void send_command(const json::Value& command);

// {"cmd":"stop"} and a line feed: how the in-call screen-share helper is asked to end.
inline constexpr std::string_view kShareStopLine = "{\"cmd\":\"stop\"}\n";

// One JSON line to the in-call screen-share helper; nothing while none runs.
void send_screen_line(std::string_view line);

// Stops the in-call screen-share helper if one runs and clears `me.screen`; the own state goes
// to the node only when it was sharing.
boost::asio::awaitable<void> stop_screen();
// The same, only while the slot holds exactly `own`: the end of one share never stops the next.
boost::asio::awaitable<void> stop_screen_if(std::weak_ptr<ShareHelper> own);

}  // namespace call
