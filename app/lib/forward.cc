/*
 * Relays a space's UI events to the page as "vokra" events after handling the back-end's part of
 * each one. An incoming call goes to the call hook; a recent message from someone else raises a
 * desktop notification; messages and channel lists refresh the tray's unread count unless tray
 * updates were turned off. The hook and the tray switch are process-wide and can be changed from
 * any thread.
 */
#include "app/lib/forward.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "app/lib/app_state.h"
#include "app/lib/notify.h"
#include "app/lib/tray.h"

namespace lib {
namespace {

std::atomic<bool> g_tray_updates{true};

// Function-local statics are created on first use, so the hook and its mutex exist before
// set_call_hook is first called.
std::mutex& hook_mutex() {
  static std::mutex mu;
  return mu;
}
CallHook& call_hook() {
  static CallHook hook;
  return hook;
}

boost::asio::awaitable<void> on_incoming_call(const shell::AppHandle& app, const std::string& space,
                                              const client::ui::Call& call) {
  CallHook hook;
  {
    std::lock_guard lock(hook_mutex());
    // The hook is copied under the lock and called after it is released, so the mutex is never
    // held across the co_await below.
    hook = call_hook();
  }
  if (!hook) co_return;
  auto handling = hook(app, space, call);
  co_await std::move(handling);
}

// What the back-end itself does with a notification, before the page hears of it.
boost::asio::awaitable<void> side_effects(const shell::AppHandle& app, const std::string& space,
                                          const client::UiEvent& ev) {
  // Calls are handled before looking up the state and skip the tray update below.
  if (const auto* call = std::get_if<client::ui::Call>(&ev)) {
    auto handling = on_incoming_call(app, space, *call);
    co_await std::move(handling);
    co_return;
  }
  auto state = app.state();
  // The application state may already be gone; the page is still told of the event by
  // forward_events.
  if (!state) co_return;
  if (const auto* m = std::get_if<client::ui::Message>(&ev)) {
    // Only messages flagged recent that are neither mine nor own raise a notification.
    if (!m->mine && !m->own && m->recent) {
      if (m->special == "screen") {
        co_await notify_incoming(state, space, m->channel, m->person, "screen");
      } else if (m->special != "call") {
        // A call message rings through the "call" notification instead.
        co_await notify_space_event(state, space, m->channel, m->person, m->mention, m->thread, m->preview);
      }
    }
  }
  const bool counts = std::holds_alternative<client::ui::Message>(ev) || std::holds_alternative<client::ui::Channels>(ev);
  // The flag is read on each event, so turning it off takes effect from the next message or
  // channel list.
  if (counts && g_tray_updates.load()) {
    update_tray_unread(state);
  }
}

}  // namespace

void set_forward_tray_updates(bool on) { g_tray_updates = on; }

void set_call_hook(CallHook hook) {
  std::lock_guard lock(hook_mutex());
  call_hook() = std::move(hook);
}

std::string vokra_payload(const client::UiEvent& ev, const std::string& space) {
  // If converting the event throws, the page still gets an object that names the space.
  try {
    json::Value v = client::ui_event_value(ev);
    v.set("space", json::Value(space));
    return v.to_string();
  } catch (const std::exception&) {
    json::Value v = json::Value::object();
    v.set("space", json::Value(space));
    return v.to_string();
  }
}

boost::asio::awaitable<void> forward_events(shell::AppHandle app, base::sync::Receiver<client::UiEvent> events,
                                            std::string space) {
  for (;;) {
    base::sync::Received<client::UiEvent> got = co_await events.receive();
    // A closed channel ends forwarding for this space.
    if (std::holds_alternative<base::sync::Closed>(got)) co_return;
    // What was lost is unknown: "channels" makes the page reload the whole space.
    client::UiEvent ev = std::holds_alternative<base::sync::Lagged>(got)
                             ? client::UiEvent(client::ui::Channels{})
                             : std::get<client::UiEvent>(std::move(got));
    co_await side_effects(app, space, ev);
    // The page hears of the event only after the back-end's side effects, including any call hook,
    // have finished.
    app.emit("vokra", vokra_payload(ev, space));
  }
}

}  // namespace lib
