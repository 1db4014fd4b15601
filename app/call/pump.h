// The thread that reads the media helper's output: its events to call control, its captured
// media to the call node, and its end reported while it is still the call's helper.
#pragma once

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "app/shell/app_handle.h"

namespace call {

struct MediaHelper;
struct RecordView;

// Fired once by the pump after the helper's first "ready"; closed when the pump ends.
class ReadySignal {
 public:
  void fire();
  void close();
  // True when fired within `timeout`; false at the time-out or once closed unfired. Blocks.
  bool wait(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
  bool closed_ = false;
};

// What the pump does with each record: captured media to the call node while `send_media` is
// set, events to call control, and `ready` fired at the first "ready" event.
class RecordHandler {
 public:
  RecordHandler(shell::AppHandle app, std::shared_ptr<std::atomic<bool>> send_media,
                std::shared_ptr<ReadySignal> ready)
      : app_(std::move(app)), send_media_(std::move(send_media)), ready_(std::move(ready)) {}
  void handle(const RecordView& r);

 private:
  shell::AppHandle app_;
  std::shared_ptr<std::atomic<bool>> send_media_;
  std::shared_ptr<ReadySignal> ready_;
  bool fired_ = false;
};

// Reads records from `out_fd` (and closes it) until the output ends or fails. `own` identifies
// the helper it serves: its end is reported only while the slot still holds that very helper,
// whatever call it now serves (a preview's helper goes on into the call), and never for one
// that was stopped or replaced.
void media_helper_pump(shell::AppHandle app, std::shared_ptr<std::atomic<bool>> send_media, int out_fd,
                       std::shared_ptr<ReadySignal> ready, std::weak_ptr<MediaHelper> own);

}  // namespace call
