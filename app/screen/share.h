// The process-wide share slot (the current screen share, if any, and the "starting" flag), its
// read-out as the ShareView the front-end gets in "screen" events, and the clean-up of own
// share messages an earlier run left live.
//
// The share flow fills and empties the slot; this module only reads it. Lock order: the slot's
// lock first, then the statistics' own lock inside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/views/call_records.h"
#include "base/encoding.h"
#include "base/json/value.h"
#include "base/media_header.h"

namespace client {
class Client;
}

namespace screen {

// The screen host of the share in progress, as the shell and the share's tasks use it; never
// fails. live_host() (share_record.h) is the real one; tests put their own in its place.
class ShareHost {
 public:
  virtual ~ShareHost() = default;
  virtual std::vector<views::ViewerStats> viewers() = 0;
  virtual std::vector<views::RelayStatus> relay_status() = 0;
  // Once the share has ended on the host (end_share ran).
  virtual bool ended() { return false; }
  // Drops the viewers whose permission went.
  virtual void recheck_viewers() {}
  // The viewers told the share ended and let go; the host ends.
  virtual boost::asio::awaitable<void> end_share() { co_return; }
  // One encoded frame to every viewer; never waits. From the pump's thread.
  virtual void broadcast_frame(const base::MediaHeader&, base::Bytes) {}
};

// The latest statistics of a share, under a lock of their own.
class ShareStats {
 public:
  json::Value get() {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(json::Value v) {
    std::lock_guard lock(mu_);
    value_ = std::move(v);
  }

 private:
  std::mutex mu_;
  json::Value value_;
};

// The running share (share_record.h).
struct ShareRecord;
using CurrentShare = std::shared_ptr<ShareRecord>;

class ShareSlot {
 public:
  // The process's slot.
  static ShareSlot& get();

  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mu_);
    return f(current_);
  }
  std::atomic<bool> starting{false};

 private:
  std::mutex mu_;
  CurrentShare current_;
};

struct ShareView {
  bool sharing = false;
  bool starting = false;
  std::string space;
  std::string channel;
  std::string msg;
  std::int64_t started = 0;
  std::string source;
  std::vector<views::ViewerStats> viewers;
  json::Value stats;
  std::vector<views::RelayStatus> relays;
};

// sharing, starting, space, channel, msg, started, source, viewers, stats, relays.
void write_share_view(std::string& out, const ShareView& v);

// The slot as a ShareView; while a share runs `starting` is false whatever the flag says.
ShareView share_state(ShareSlot& slot = ShareSlot::get());

// Ends every live share message this device posted in the space with `text`, except the one of
// the share in progress and any started at or after `started_before` (Unix ms: a share this run
// is starting may be posted before the slot holds it). Each message's failure is passed over.
void end_stale_shares(client::Client& c, std::string_view text,
                      std::int64_t started_before = std::numeric_limits<std::int64_t>::max(),
                      ShareSlot& slot = ShareSlot::get());

// "Vokra — " and the text of "screen_bar_sharing" in `lang` (English "Sharing your screen").
std::string share_bar_title(std::string_view lang);

}  // namespace screen
