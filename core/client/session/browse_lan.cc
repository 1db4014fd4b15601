#include "core/client/session/browse_lan.h"

#include <optional>
#include <string>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.h"
#include "core/client/log.h"
#include "net/discovery/lan_browse.h"

namespace client {
namespace {

namespace asio = boost::asio;

}  // namespace

asio::awaitable<void> browse_lan(LanHooks hooks, std::string_view service_type) {
  auto browse = lan::start_browse_thread(service_type, std::nullopt);
  if (!browse) {
    logger()->warn("mDNS: {}", browse.error().display());
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer ticker(ex);
  auto next_tick = std::chrono::steady_clock::now();  // the first tick is due at once
  for (;;) {
    ticker.expires_at(next_tick);
    // Both sides are awaited to their end, so an event taken in the same instant the tick
    // fires is still seen, never lost to the race.
    auto [order, ev_error, ev, tick_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, browse->next(), asio::deferred),
            ticker.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    const bool got_event = !ev_error;
    if (got_event) {
      if (!ev) co_return;  // the browser has ended
      if (hooks.left()) co_return;
      hooks.on_lan_service(std::move(*ev));
    }
    if (!tick_error) {
      if (hooks.left()) co_return;
      next_tick += kLanTick;
    }
  }
}

LanTaskStarter browse_lan_starter() {
  return [](const asio::any_io_executor& ex, LanHooks hooks) {
    asio::co_spawn(ex, browse_lan(std::move(hooks)), asio::detached);
  };
}

}  // namespace client
