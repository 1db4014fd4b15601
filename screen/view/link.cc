#include "screen/view/link.h"

namespace screen::view {

ViewLink& ViewLink::operator=(ViewLink&& o) noexcept {
  if (this != &o) {
    release();
    name = std::move(o.name);
    kbps = o.kbps;
    route = std::move(o.route);
    remote = o.remote;
    relay_link = std::move(o.relay_link);
    conn = std::move(o.conn);
    endpoint = std::move(o.endpoint);
    mux = std::move(o.mux);
    events_ = std::move(o.events_);
    control_ = std::move(o.control_);
    offset_ = std::move(o.offset_);
  }
  return *this;
}

ViewLink::~ViewLink() { release(); }

// The writer still writes what was queued and finishes the control stream; the ping loop ends
// at its next ping; the readers stop once their waits for room are refused.
void ViewLink::release() {
  if (control_) control_->close();
  if (events_) events_->close();
}

asio::awaitable<std::optional<LinkEvent>> ViewLink::recv() {
  if (!events_) co_return std::nullopt;
  co_return co_await events_->async_receive();
}

void ViewLink::send(wire::ViewerMsg msg) {
  if (control_) control_->try_send(std::move(msg));
}

}  // namespace screen::view
