/*
 * Reacts to one change of a call message seen by this device. on_incoming copies the call state
 * under state_mu and then picks at most one reaction from that copy: the ring is answered
 * elsewhere, a takeover message becomes the running call's, the call ends, a desktop notice for a
 * live call is shown, or the phone rings. Any path that does not return early emits "call_msg" at
 * the end. ring checks for idle again under the lock before it installs the ringing state; only
 * after that does it notify, raise the window, emit and start the timeout. Follow-up tasks are
 * spawned detached on the coroutine's own executor.
 */
#include "app/call/incoming.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/call/commands.h"
#include "app/call/end.h"
#include "app/call/node_events.h"
#include "app/call/ringing.h"
#include "app/call/state.h"
#include "app/lib/app_state.h"
#include "app/lib/notify.h"
#include "app/lib/window.h"
#include "base/json/value.h"
#include "base/log.h"
#include "core/client/meta.h"
#include "core/client/messaging/channels.h"
#include "core/client/ui_event.h"

namespace call {
namespace {

namespace asio = boost::asio;

// The no_ring set has its own mutex, so this check never takes state_mu.
bool in_no_ring(const std::string& msg) {
  Globals& g = globals();
  std::lock_guard lock(g.no_ring_mu);
  return g.no_ring.contains(msg);
}

// Returns false when the summaries cannot be read or the channel is not among them, so an unknown
// channel counts as not a direct message.
bool is_dm(client::Client& client, std::string_view channel) {
  const auto channels = client::channel_summaries(client);
  if (!channels) return false;
  const auto found = std::ranges::find_if(*channels, [&](const auto& c) { return c.id == channel; });
  return found != channels->end() && found->kind == model::ChannelType::dm;
}

// The payload is the object {channel, msg, space}, serialized as one string.
void emit_call_msg(const shell::AppHandle& app, const std::string& space, const std::string& channel,
                   const std::string& msg) {
  json::Value v = json::Value::object();
  v.set("channel", channel);
  v.set("msg", msg);
  v.set("space", space);
  app.emit(kEventCallMsg, v.to_string());
}

// Without app state there is nothing to notify through, and the coroutine ends quietly.
asio::awaitable<void> notify(shell::AppHandle app, std::string space, std::string channel, std::string person,
                             std::string kind) {
  auto state = app.state();
  if (!state) co_return;
  auto notifying = lib::notify_incoming(std::move(state), std::move(space), std::move(channel), std::move(person),
                                        std::move(kind));
  co_await std::move(notifying);
}

}  // namespace

asio::awaitable<void> on_incoming(shell::AppHandle app, std::string space, std::string channel, std::string msg,
                                  std::string person, model::Call call, bool mine, bool recent) {
  // A space with no client ends the handling here, before even "call_msg" is emitted.
  const auto state = app.state();
  auto client = state ? spaces::get(*state->spaces, space) : nullptr;
  if (!client) co_return;
  const auto self = client::self_identity(*client);
  const std::string me = self ? self->person.id : "";
  CallState now;
  {
    std::unique_lock lock(globals().state_mu);
    now = current(lock);
  }
  auto ex = co_await asio::this_coro::executor;
  const bool idle = now.phase == kPhaseIdle;
  const bool open = call.state == "ringing" || call.state == "live";
  // Ringing here and the message no longer rings: answered elsewhere, given up, or over.
  if (now.phase == kPhaseRingingIn && now.msg == msg && call.state != "ringing") {
    asio::co_spawn(ex, answered_elsewhere(app), asio::detached);
    co_return;
  }
  // A new door of the running call: its message is the one whose end ends the call.
  if (!idle && call.takeover && call.id == now.call_id && msg != now.msg && open) {
    // Only msg is replaced; every other field of the running call is kept.
    std::lock_guard lock(globals().state_mu);
    globals().state.msg = msg;
    co_return;
  }
  // The door closes its own message as it leaves; everyone else leaves with it.
  const bool taking_part = now.phase == kPhaseInCall || now.phase == kPhaseJoining;
  if (taking_part && now.msg == msg && !now.door && (call.state == "ended" || call.state == "missed")) {
    asio::co_spawn(ex, end("ended", app), asio::detached);
    co_return;
  }
  if (call.state == "live") {
    // The callee who has just answered is in this very call: only the person's other devices
    // are to hear that it runs.
    const bool own_call = !idle && now.call_id == call.id;
    // A notice needs all of these: another device wrote it, it is recent, it is no takeover, and
    // this device is not in the call.
    if (!mine && recent && !call.takeover && !own_call) {
      auto notifying = notify(app, space, channel, person, "call");
      co_await std::move(notifying);
    }
  } else if (call.state == "ringing" && !mine && recent && std::ranges::find(call.ring, me) != call.ring.end()) {
    // A message in no_ring falls through to "call_msg" without ringing. Being busy logs the busy
    // line and returns, so in that case no "call_msg" is sent.
    if (!in_no_ring(msg)) {
      if (is_busy()) {
        base::log::get(kLogTarget)->info(kBusyLine);
        co_return;
      }
      auto ringing = ring(app, client, std::move(space), std::move(channel), std::move(msg), std::move(person),
                          std::move(call));
      co_await std::move(ringing);
      co_return;
    }
  }
  // Every other case ends here, for example a ringing message whose ring list lacks this person or
  // one this device wrote.
  emit_call_msg(app, space, channel, msg);
}

asio::awaitable<void> on_call_notification(shell::AppHandle app, std::string space, client::ui::Call note) {
  auto handling = on_incoming(std::move(app), std::move(space), std::move(note.channel), std::move(note.msg),
                              std::move(note.person), std::move(note.call), note.mine, note.recent);
  co_await std::move(handling);
}

asio::awaitable<void> ring(shell::AppHandle app, std::shared_ptr<client::Client> client, std::string space,
                           std::string channel, std::string msg, std::string person, model::Call call) {
  // The next state is built before the lock is taken, because person_name and is_dm query the
  // client.
  CallState next;
  next.phase = std::string(kPhaseRingingIn);
  next.space = space;
  next.channel = channel;
  next.msg = msg;
  next.call_id = call.id;
  next.media = call.media;
  next.caller = person;
  next.caller_name = person_name(*client, person);
  next.dm = is_dm(*client, channel);
  bool busy = false;
  {
    // Tested again where the ring is installed: a start, join or preview that came in since
    // the caller looked keeps its state, its helper and its node.
    Globals& g = globals();
    std::lock_guard lock(g.state_mu);
    busy = g.state.phase != kPhaseIdle;
    if (!busy) g.state = std::move(next);
  }
  if (busy) {
    base::log::get(kLogTarget)->info(kBusyLine);
    co_return;
  }
  auto notifying = notify(app, space, channel, person, "ring");
  co_await std::move(notifying);
  lib::show_main_window(app);
  emit(app);
  // The timeout for this msg runs detached on the same executor, after the state is installed and
  // "call" is emitted.
  asio::co_spawn(co_await asio::this_coro::executor, incoming_timeout(app, msg), asio::detached);
}

}  // namespace call
