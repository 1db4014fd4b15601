#include "screen/view/link.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <utility>

namespace screen::view {
namespace {

// Holds the relay's signalling (its frame does) until the connection has ended.
asio::awaitable<void> hold_until_closed(std::shared_ptr<quic::Connection> conn, relay_signal::Signal) {
  (void)co_await conn->closed();
}

}  // namespace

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
    ex_ = std::move(o.ex_);
    events_ = std::move(o.events_);
    control_ = std::move(o.control_);
    offset_ = std::move(o.offset_);
    taken_ = std::move(o.taken_);
  }
  return *this;
}

ViewLink::~ViewLink() { release(); }

// The writer still writes what was queued and finishes the control stream; the ping loop ends
// at its next ping; the readers stop once their waits for room are refused. A relayed
// connection's channel is the relay's signalling: it stays until the connection has ended, or
// the finished stream would never reach the host.
void ViewLink::release() {
  if (control_) control_->close();
  if (events_) events_->close();
  if (relay_link && conn && ex_) asio::co_spawn(ex_, hold_until_closed(conn, std::move(*relay_link)), asio::detached);
  relay_link.reset();
}

asio::awaitable<std::optional<LinkEvent>> ViewLink::recv() {
  if (!events_) co_return std::nullopt;
  co_return co_await events_->async_receive();
}

asio::awaitable<void> ViewLink::ready() {
  if (taken_ || !events_) co_return;
  // Kept before this coroutine completes: a cancellation can only come at a wait.
  auto event = co_await events_->async_receive();
  taken_ = std::move(event);
}

bool ViewLink::ready_now() { return taken_ || !events_ || events_->queued() > 0 || events_->closed(); }

std::optional<LinkEvent> ViewLink::try_recv() {
  if (taken_) return *std::exchange(taken_, std::nullopt);
  return events_ ? events_->try_receive() : std::nullopt;
}

void ViewLink::send(wire::ViewerMsg msg) {
  if (control_) control_->try_send(std::move(msg));
}

}  // namespace screen::view
