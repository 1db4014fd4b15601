// Browsing the local network for the announcers of one DNS-SD service type.
//
// start_browse_thread() opens an mDNS responder and starts a detached browse thread that
// reports Found for every resolution of an announcer with an "id" property and Gone for an id
// not resolved for more than 75 s. The caller owns the LanBrowse: releasing it stops the
// thread within about 500 ms without waiting for it, and drops what was not yet received.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "net/discovery/event_queue.h"
#include "net/discovery/lan_event.h"
#include "net/discovery/service.h"

namespace lan {

class LanBrowse {
 public:
  LanBrowse(std::string service_type, std::shared_ptr<EventQueue> events,
            std::shared_ptr<std::atomic<bool>> stop);
  LanBrowse(LanBrowse&&) = default;
  LanBrowse& operator=(LanBrowse&&);
  ~LanBrowse();

  const std::string& service_type() const { return service_type_; }

  // The next event, or nothing once the browse thread has ended and every event was taken.
  boost::asio::awaitable<std::optional<LanEvent>> next() { return events_->next(); }
  // An event already received, without waiting.
  std::optional<LanEvent> try_next() { return events_->try_next(); }

 private:
  void release();

  std::string service_type_;
  std::shared_ptr<EventQueue> events_;
  std::shared_ptr<std::atomic<bool>> stop_;
};

// Fails with "mDNS" (cause: the system's error) when the responder's socket cannot be set up,
// or with the system's error when the thread cannot be started. Announcers whose "id" equals
// `skip_id` are never reported.
base::Result<LanBrowse> start_browse_thread(std::string_view service_type,
                                            std::optional<std::string> skip_id);

}  // namespace lan
