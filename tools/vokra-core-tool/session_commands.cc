// The session group: runs the anchor sessions of the spaces of the data folder ($VOKRA_DATA).
#include <unistd.h>

#include <charconv>
#include <climits>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/client/meta.h"
#include "core/client/session/quic_slots.h"
#include "core/client/session/session.h"
#include "core/spaces/registry.h"
#include "core/store/rows.h"
#include "tools/vokra-core-tool/space_helpers.h"
#include "tools/vokra-core-tool/tool.h"

namespace tool {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Used when sync gets no --timeout; the deadline covers all spaces together, not each one.
constexpr auto kDefaultSyncTimeout = 60s;

// Reads the stored cursor under the store mutex; a store without the cursor key reports 0.
std::uint64_t cursor_of(client::Client& c) {
  std::lock_guard lock(c.store_mutex());
  auto v = store::meta_get_u64(c.db(), client::kMetaCursor);
  return v ? *v : 0;
}

// Closes every live connection and endpoint with "bye" and waits (1 s at most) for the
// endpoints to empty, so that the anchor sees the close.
asio::awaitable<void> close_all(const std::vector<std::shared_ptr<client::Client>>& clients) {
  std::vector<std::shared_ptr<quic::Endpoint>> endpoints;
  for (const auto& c : clients) {
    // exchange takes the live session out of its slot before it is closed with reason "bye", the
    // close the anchor receives.
    if (auto live = c->session.exchange(std::nullopt)) live->connection->close(0, "bye");
    if (auto ep = client::quic_of(c->endpoint.get())) endpoints.push_back(ep);
    client::mark_left(*c);
  }
  // One timer for all endpoints: the 1 s bound is shared, so several slow endpoints still wait 1 s
  // in total, checked every 20 ms.
  asio::steady_timer limit(co_await asio::this_coro::executor, 1s);
  for (const auto& ep : endpoints) {
    while (ep->connection_count() > 0 && limit.expiry() > asio::steady_timer::clock_type::now()) {
      asio::steady_timer tick(co_await asio::this_coro::executor, 20ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
  }
}

// sync [--timeout S]: runs every space's session until each has handled a caught_up, prints
// "<space id> online cursor=<n>" per space and closes with "bye"; "timeout" after S seconds.
int run_sync(const Command& self, Args args) {
  std::chrono::seconds timeout = kDefaultSyncTimeout;
  // Only the exact form "--timeout S" is accepted: S must be all decimal digits, fit unsigned and
  // be nonzero, so "30" gives 30 s while "x", "0" or "5s" print usage and exit 2.
  if (args.size() == 2 && args[0] == "--timeout") {
    unsigned s = 0;
    auto [p, ec] = std::from_chars(args[1].data(), args[1].data() + args[1].size(), s);
    if (ec != std::errc() || p != args[1].data() + args[1].size() || s == 0) return usage(self);
    timeout = std::chrono::seconds(s);
  } else if (!args.empty()) {
    return usage(self);
  }
  auto reg = load_registry();
  if (!reg) return tool::fail(reg.error());
  const auto listed = spaces::clients(**reg);

  asio::io_context io(1);
  // The starters are set on this single-threaded io_context before any client is started.
  client::set_task_starters(client::browse_starter(io.get_executor()),
                            client::session_starter(io.get_executor()));
  std::vector<std::shared_ptr<client::Client>> clients;
  for (const auto& [id, c] : listed) {
    clients.push_back(c);
    client::start(c);
  }
  int code = 1;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
          // With no listed spaces all_of is true at once, so sync prints nothing and exits 0.
          const bool all = std::all_of(clients.begin(), clients.end(),
                                       [](const auto& c) { return c->caught_ups.load() > 0; });
          if (all) {
            // Lines follow the order of listed, each cursor read at print time.
            for (const auto& [id, c] : listed)
              write_line(id + " online cursor=" + std::to_string(cursor_of(*c)));
            code = 0;
            break;
          }
          if (std::chrono::steady_clock::now() >= deadline) {
            code = tool::fail(base::Error("timeout"));
            break;
          }
          // Polls every 50 ms, so a passed deadline is noticed about one tick late at most.
          asio::steady_timer tick(co_await asio::this_coro::executor, 50ms);
          co_await tick.async_wait(asio::use_awaitable);
        }
        // Both outcomes close with "bye"; stop then ends io.run even if client work is still
        // queued.
        co_await close_all(clients);
        io.stop();
      },
      asio::detached);
  io.run();
  // Runs after run returns and before io is destroyed, as end_blocking_work requires.
  end_blocking_work();
  return code;
}

constexpr Command kSessionCommands[] = {
    {"sync", "[--timeout S]", run_sync},
};

}  // namespace

std::span<const Command> session_commands() { return kSessionCommands; }

}  // namespace tool
