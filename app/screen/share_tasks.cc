/*
 * Runs the tasks of a live share on the application runtime and ends it. emit_state renders the
 * shared slot into the "screen" event that host_events, refresh and finish_share all send after
 * changes. host_events turns host queue events into UI updates, log lines or helper input lines.
 * refresh rechecks viewer permissions on a timer until the host reports it has ended. finish_share
 * swaps the record out of the slot, ends the host, stops and waits for the helper, and marks the
 * message ended. It does the blocking steps on run_blocking, so the runtime's threads are not
 * held.
 */
#include "app/screen/share_tasks.h"

#include <utility>
#include <variant>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/call/timings.h"
#include "app/lib/app_state.h"
#include "app/screen/share_record.h"
#include "app/screen/sharebar.h"
#include "base/log.h"
#include "base/sync/blocking.h"
#include "core/client/publications/calls.h"
#include "core/spaces/registry.h"

namespace screen {
namespace {

namespace asio = boost::asio;

// The blocking halves of the end. g++ 12 destroys the temporaries of a co_await expression
// twice, so their awaitables are made in a statement of their own.
struct WaitHelper {
  // A record without a child has nothing to wait for.
  std::shared_ptr<call::HelperProcess> child;
  void operator()() const {
    if (child) call::wait_or_kill(*child);
  }
};

// Does nothing when there is no app state, no space registry, or the space is no longer open. A
// failed update is only logged, so ending the share never fails on it.
struct MarkEnded {
  std::shared_ptr<lib::AppState> state;
  std::string space, msg, text;
  void operator()() const {
    if (!state || !state->spaces) return;
    auto client = spaces::get(*state->spaces, space);
    if (!client) return;
    if (auto done = client::update_screen_message(*client, msg, text); !done) {
      base::log::get(kScreenLog)->warn("pantalla: no se pudo marcar como terminada: {}", done.error().display());
    }
  }
};

}  // namespace

void emit_state(const shell::AppHandle& app, ShareSlot& slot) {
  std::string view;
  write_share_view(view, share_state(slot));
  app.emit("screen", std::move(view));
}

// receive yields nothing once the queue is closed and drained, and that ends the task.
asio::awaitable<void> host_events(shell::AppHandle app, host::HostEvents events,
                                  std::shared_ptr<call::InputHolder> input) {
  for (;;) {
    auto receiving = events.receive();
    std::optional<host::HostEvent> got = co_await std::move(receiving);
    if (!got) co_return;
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          // Joining and leaving change the viewer list, so the view is re-sent from the global
          // slot.
          if constexpr (std::is_same_v<E, host::HostEvent::Joined> || std::is_same_v<E, host::HostEvent::Left>) {
            emit_state(app);
          } else if constexpr (std::is_same_v<E, host::HostEvent::Denied>) {
            base::log::get(kScreenLog)->info("pantalla: espectador rechazado ({})", e.reason);
          } else if constexpr (std::is_same_v<E, host::HostEvent::KeyFrameNeeded>) {
            json::Value key = json::Value::object();
            key.set("cmd", "key");
            send_line(*input, key);
          } else {
            // Every other alternative is handled as a bitrate request and must carry kbps.
            send_line(*input, bitrate_line(e.kbps));
          }
        },
        got->event);
  }
}

// ended() is checked only before each sleep. A host that ends mid-sleep still gets one more
// recheck and one more "screen" event. A failed or cancelled wait is ignored and counts as a
// finished sleep. The period is read each round, so a changed timing applies from the next sleep
// on.
asio::awaitable<void> refresh(shell::AppHandle app, std::shared_ptr<ShareHost> host) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!host->ended()) {
    timer.expires_after(call::timings().share_refresh);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    host->recheck_viewers();
    emit_state(app);
  }
}

asio::awaitable<void> finish_share(shell::AppHandle app, ShareSlot& slot) {
  // The record is swapped out under the slot's lock. Of two concurrent ends only one gets it; the
  // other returns without emitting.
  CurrentShare taken = slot.with([](CurrentShare& cur) { return std::exchange(cur, nullptr); });
  if (!taken) co_return;
  // Viewers are told before the helper stops sending pictures.
  if (taken->host) {
    auto ending = taken->host->end_share();
    co_await std::move(ending);
  }
  if (taken->input) {
    // The stop line goes out first, then the input is closed, so a helper that ignores the line
    // still sees end of input.
    send_line(*taken->input, json::Value::from_str(kStopLine).value());
    taken->input->close();
  }
  auto waiting = base::sync::run_blocking(WaitHelper{taken->child});
  co_await std::move(waiting);
  auto marking = base::sync::run_blocking(MarkEnded{app.state(), taken->space, taken->msg, taken->ended_text});
  co_await std::move(marking);
  if (auto bar = app.window(kShareBarLabel)) bar->close();
  // Emitted last, so the view shows the emptied slot.
  emit_state(app, slot);
}

}  // namespace screen
