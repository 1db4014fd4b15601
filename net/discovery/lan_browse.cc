/*
 * Starts an mDNS browse on a detached thread and returns a LanBrowse that shares only the event
 * queue and the stop flag with it. The thread owns its ThreadState, so releasing the handle
 * signals the thread instead of joining it. A moved-from handle holds null pointers and releases
 * nothing.
 */
#include "net/discovery/lan_browse.h"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "net/discovery/log.h"
#include "net/discovery/run.h"

namespace lan {

LanBrowse::LanBrowse(std::string service_type, std::shared_ptr<EventQueue> events,
                     std::shared_ptr<std::atomic<bool>> stop)
    : service_type_(std::move(service_type)), events_(std::move(events)), stop_(std::move(stop)) {}

LanBrowse& LanBrowse::operator=(LanBrowse&& o) {
  if (this != &o) {
    // The thread this handle already drives is told to stop before the other handle's pointers are
    // taken over.
    release();
    service_type_ = std::move(o.service_type_);
    events_ = std::move(o.events_);
    stop_ = std::move(o.stop_);
  }
  return *this;
}

LanBrowse::~LanBrowse() { release(); }

void LanBrowse::release() {
  // The thread owns the responder: on `stop` it ends the browse and closes the socket itself,
  // so nothing here waits for it.
  if (stop_) stop_->store(true);
  if (events_) events_->close_receiver();
  // Dropping the pointers turns a second release() into a no-op.
  stop_.reset();
  events_.reset();
}

base::Result<LanBrowse> start_browse_thread(std::string_view service_type,
                                            std::optional<std::string> skip_id) {
  auto responder = discovery::Responder::create();
  if (!responder) {
    return base::fail(base::Error::wrap("mDNS", std::move(responder).error(), base::ErrorKind::net));
  }
  auto state = std::make_shared<discovery::ThreadState>();
  state->responder = std::move(*responder);
  state->service_type = std::string(service_type);
  state->skip_id = std::move(skip_id);
  state->events = std::make_shared<EventQueue>();
  state->stop = std::make_shared<std::atomic<bool>>(false);
  // Built before the thread starts, so if std::thread throws, this handle's destructor still sets
  // the stop flag and closes the queue.
  LanBrowse browse(state->service_type, state->events, state->stop);
  try {
    // The lambda holds its own shared_ptr to state, which keeps the responder, queue and flag
    // alive after the caller's handle is gone.
    std::thread([state] {
      pthread_setname_np(pthread_self(), discovery::kThreadOsName);
      discovery::logger().debug("{}: started", discovery::kThreadName);
      discovery::run(*state);
      discovery::logger().debug("{}: ended", discovery::kThreadName);
    }).detach();
  } catch (const std::system_error& e) {
    return base::fail(base::Error(e.code().message(), base::ErrorKind::io));
  }
  return browse;
}

}  // namespace lan
