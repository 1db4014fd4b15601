/*
 * Probes for a better route to the session's anchor and names routes for log lines. Each probe
 * interval it gathers candidates and tries a connection, passing the session's current route. On
 * the first success it closes the probe connection, waits up to 300 ms for that close, logs the
 * switch and closes the session's connection, then ends.
 */
#include "core/client/session/route_probe.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "core/client/log.h"
#include "core/client/session/anchor_connect.h"
#include "core/model/nearby.h"

namespace client {

namespace asio = boost::asio;

namespace {
constexpr auto kProbeCloseGrace = std::chrono::milliseconds(300);
}

std::string_view route_log_name(AnchorRoute r) {
  switch (r) {
    case AnchorRoute::lan: return "Lan";
    case AnchorRoute::tailscale: return "Tailscale";
    case AnchorRoute::public_: return "Public";
  }
  // Reached only for a value outside the three named routes.
  return "Public";
}

asio::awaitable<void> probe_routes(std::optional<std::string> anchor_key,
                                   std::shared_ptr<Client> c,
                                   std::shared_ptr<quic::Connection> session, AnchorRoute route) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    asio::steady_timer wait(ex, c->probe_interval.get());
    co_await wait.async_wait(asio::use_awaitable);
    auto candidates = co_await anchor_candidates(c);
    // Whether a route counts as better is left to connect_anchor, which is given the current
    // route; any connection it returns is treated as better.
    auto attempt = connect_anchor(std::move(candidates), c, anchor_key, route);
    auto better = co_await std::move(attempt);
    // Nothing better: the loop waits another full interval.
    if (!better) continue;
    better->connection->close(0, kCloseProbe);
    // A moment for the anchor to see the probe's close before the session's.
    {
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer grace(ex, kProbeCloseGrace);
      auto ended = better->connection->closed();
      auto waited = grace.async_wait(asio::use_awaitable);
      // Ends on whichever comes first, the probe connection's close or the 300 ms grace.
      co_await (std::move(ended) || std::move(waited));
    }
    logger()
        ->info("ruta mejor ({}, {}): se cambia", route_log_name(better->route),
               model::socket_addr_text(better->addr));
    session->close(0, kCloseBetterRoute);
    co_return;
  }
}

}  // namespace client
