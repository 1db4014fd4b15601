// The thread that reads the in-call screen-share helper's output: its frames to the call's
// peers as the second video track, its first event to the share's start, and, once it ends,
// the share stopped and told.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "app/shell/app_handle.h"
#include "base/json/value.h"

namespace call {

struct ShareHelper;

// The helper's first event, handed over once.
class FirstEvent {
 public:
  // Only the first value counts; later ones are dropped.
  void send(json::Value event);
  // The value once sent; none when `timeout` passes first. Blocks.
  std::optional<json::Value> wait(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<json::Value> event_;
};

// What the share's start is given when the helper's output ends before any event.
json::Value helper_exit_event();

// Reads records from `out_fd` (and closes it) until the output ends, fails, or the helper says
// "stopped" or "error" after its first event. Then a task on the application's runtime stops
// the share when `own` is still the call's share helper (a later share is left alone) and
// emits "call".
void share_helper_pump(shell::AppHandle app, int out_fd, std::shared_ptr<FirstEvent> first,
                       std::weak_ptr<ShareHelper> own);

}  // namespace call
