// The shared screens this device views, by share message: each open viewer helper's input queue
// and whether its session is over; and the record that closes a viewer's window.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/screen/share.h"
#include "app/shell/app_handle.h"
#include "base/sync/channel.h"

namespace screen {

// At most this many whole helper records wait for a viewer helper's input.
inline constexpr std::size_t kViewInputRecords = 48;

// One open viewer: the sending side of its helper's input queue (whole helper records), and
// `done`, set when the session's writer or the session itself ended. A done entry is stale and
// gives way to the next viewing of its message.
struct OpenView {
  std::shared_ptr<base::sync::Channel<std::string>> frames;
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

// The process's table, message id -> view, under its own lock.
class OpenViews {
 public:
  static OpenViews& get();

  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mu_);
    return f(views_);
  }

 private:
  std::mutex mu_;
  std::map<std::string, OpenView> views_;
};
inline OpenViews& open_views() { return OpenViews::get(); }

// The helper record of kind 2 with {"ev":"close"}: the viewer closes its window.
std::string close_record();

}  // namespace screen
