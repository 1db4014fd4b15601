/*
 * Ends the running call and leaves it. end snapshots the call state under its lock and bumps the
 * generation. It then stops the screen share, detaches and leaves the node, and stops the media
 * helper, in that order. Next it updates this device's call message when one exists and resets the
 * state to idle. ui_text picks the message texts, using the settings language, then the system
 * language, then a fallback.
 */
#include "app/call/end.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/call/helper.h"
#include "app/call/node_events.h"
#include "app/call/state.h"
#include "app/commands/translate.h"
#include "app/lib/app_state.h"
#include "app/lib/platform.h"
#include "base/log.h"
#include "call/node/ops.h"
#include "core/client/publications/calls.h"

namespace call {

boost::asio::awaitable<void> end(std::string reason, shell::AppHandle app) {
  Globals& g = globals();
  std::string space, msg;
  bool door = false;
  std::size_t remaining = 0;
  {
    std::lock_guard lock(g.state_mu);
    if (g.state.phase == kPhaseIdle) co_return;
    space = g.state.space;
    msg = g.state.msg;
    door = g.state.door;
    // For a direct call, remaining stays 0, so the message always becomes "ended" unless the
    // reason is "missed".
    remaining = g.state.dm ? 0 : g.state.peers.size();
  }
  ++g.generation;
  auto stopping_screen = stop_screen();
  co_await std::move(stopping_screen);
  std::shared_ptr<node::CallNode> taken;
  {
    std::lock_guard lock(g.node_mu);
    // The node is taken out of the shared slot under node_mu, so no other code can use it while it
    // leaves.
    taken = std::exchange(g.node, nullptr);
  }
  if (taken) {
    // Handed over whole: the node's port goes with the leave, not after the helper stopped.
    auto leaving = leave_node(std::move(taken));
    co_await std::move(leaving);
  }
  auto stopping = stop_helper();
  co_await std::move(stopping);
  if (door && !msg.empty()) {
    const auto state = app.state();
    auto client = state ? spaces::get(*state->spaces, space) : nullptr;
    if (client) {
      std::string_view status = "moved", key = "call_live_plain", fallback = "Call in progress";
      // Status is chosen in order. Reason "missed" gives "missed"; otherwise no remaining peers
      // gives "ended". For example, three peers with reason "left" give "moved".
      if (reason == "missed") {
        status = "missed", key = "call_missed_plain", fallback = "Missed call";
      } else if (remaining == 0) {
        status = "ended", key = "call_ended_plain", fallback = "Call ended";
      }
      auto updated = client::update_call_message(*client, msg, ui_text(app, key, fallback), status);
      if (!updated) base::log::get(kLogTarget)->warn("llamada: no se pudo cerrar: {}", updated.error().display());
    }
  }
  // The state goes idle only after every stop above has finished.
  reset_idle(reason);
  emit(app);
}

boost::asio::awaitable<void> leave_node(std::shared_ptr<node::CallNode> n) {
  // The leave runs on the node's own runtime executor, and this coroutine waits for it to finish.
  auto ex = n->core()->runtime;
  co_await boost::asio::co_spawn(ex, node::leave(*n), boost::asio::use_awaitable);
  n->core()->events->close();
}

boost::asio::awaitable<void> leave(shell::AppHandle app) {
  auto ending = end("left", app);
  co_await std::move(ending);
  auto stopping = stop_helper();
  co_await std::move(stopping);
}

std::string ui_text(const shell::AppHandle& app, std::string_view key, std::string_view fallback) {
  std::string lang;
  // Without app state, the language stays empty and falls back to the system language.
  if (const auto state = app.state()) {
    lang = state->settings.with([](const commands::AppSettings& s) { return s.language; });
  }
  if (lang.empty()) lang = lib::system_language();
  return commands::translate(lang, key).value_or(std::string(fallback));
}

}  // namespace call
