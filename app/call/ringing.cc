/*
 * Coroutines that end an incoming ring not answered here, either after the ring-in timer or
 * because another device answered. Each one stops the media helper before resetting the state to
 * idle, then emits the call view.
 */
#include "app/call/ringing.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/call/helper.h"
#include "app/call/state.h"
#include "app/call/timings.h"

namespace call {

namespace asio = boost::asio;

asio::awaitable<void> incoming_timeout(shell::AppHandle app, std::string msg) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(timings().ring_in);
  boost::system::error_code ec;
  // The error is captured so that a cancelled timer does not throw; the ring's state is checked in
  // either case.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  Globals& g = globals();
  bool unanswered = false;
  {
    std::lock_guard lock(g.state_mu);
    unanswered = g.state.phase == kPhaseRingingIn && g.state.msg == msg;
  }
  if (!unanswered) co_return;
  {
    std::lock_guard lock(g.no_ring_mu);
    g.no_ring.insert(msg);
  }
  // A preview opened while it rang runs the camera and microphone; they stop with the ring.
  auto stopping = stop_helper();
  co_await std::move(stopping);
  reset_idle("missed");
  emit(app);
}

asio::awaitable<void> answered_elsewhere(shell::AppHandle app) {
  auto stopping = stop_helper();
  co_await std::move(stopping);
  reset_idle("answered_elsewhere");
  emit(app);
}

}  // namespace call
