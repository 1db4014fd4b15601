/*
 * Carries out the front-end's call commands: starting, joining and leaving a call, declining a
 * ring, changing the own media and sharing a screen. Each answers the call view as JSON text, a
 * null, or an error string. Every start and join follows the same steps: check the phase under
 * state_mu, do the slow lookups unlocked, then check again and install a fresh CallState while
 * bumping the generation in one locked section. After that it starts the media helper and the call
 * node, and on failure it tears back to idle. Screen sharing keeps one share helper in a global
 * slot under share_helper_mu; a start claims the slot, reads the helper's first event through a
 * detached pump thread, and only then marks the own screen shared. Where node_mu and state_mu are
 * both held, node_mu is taken first.
 */
#include "app/call/commands.h"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/call/control.h"
#include "app/call/end.h"
#include "app/call/helper.h"
#include "app/call/node.h"
#include "app/call/node_events.h"
#include "app/call/pump.h"
#include "app/call/share_pump.h"
#include "app/call/state.h"
#include "app/lib/app_state.h"
#include "app/screen/helper.h"
#include "base/clock.h"
#include "base/crypto/sodium.h"
#include "base/log.h"
#include "base/sync/blocking.h"
#include "call/node/dial.h"
#include "call/node/ops.h"
#include "core/client/meta.h"
#include "core/client/messaging/channels.h"
#include "core/client/messaging/reading.h"
#include "core/client/publications/calls.h"
#include "screen/settings/internet_config.h"

namespace call {
namespace {

namespace asio = boost::asio;

// The text of a JSON null, answered by leave and decline in place of a view.
constexpr std::string_view kNull = "null";

// The state left behind by a start or join that failed after it took the call over.
void fail_idle(const shell::AppHandle& app, std::string_view last_end) {
  // The state is reset before it is emitted, so listeners see the idle phase with `last_end` as
  // its reason.
  reset_idle(last_end);
  emit(app);
}

// A start or join that fails once its helper runs: the helper goes and the state turns idle
// with "error".
asio::awaitable<Answer> fail_started(shell::AppHandle app, std::string error) {
  // The helper is stopped and awaited before the state turns idle, so no idle view is published
  // while the helper still runs; the error text passes through to the caller unchanged.
  auto stopping = stop_helper();
  co_await std::move(stopping);
  fail_idle(app, "error");
  co_return std::unexpected(std::move(error));
}

// Maps a failed dial to the reason a join answers and ends with: an unreachable door gives
// "unreachable", a refusal gives "denied:" followed by its reason, and any other kind gives
// "wrong_peer".
std::string join_answer(const node::DialError& e) {
  if (std::holds_alternative<node::DialError::Unreachable>(e.why)) return "unreachable";
  if (const auto* d = std::get_if<node::DialError::Denied>(&e.why)) return "denied:" + d->reason;
  return "wrong_peer";
}

// The first-event wait of a share; a test instance may shorten it with VOKRA_CALL_SHARE_WAIT_MS.
std::chrono::milliseconds share_first_wait() {
  // The environment is read only on a test instance; elsewhere the configured share wait always
  // applies.
  const char* text = is_test_instance() ? std::getenv("VOKRA_CALL_SHARE_WAIT_MS") : nullptr;
  if (text != nullptr) {
    const std::string_view v(text);
    long long ms = 0;
    // The whole text must parse as a positive integer: "250" gives 250 ms, while "250ms", "0" or
    // "-5" fall back to the configured wait.
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
    if (ec == std::errc() && end == v.data() + v.size() && ms > 0) return std::chrono::milliseconds(ms);
  }
  return timings().share_first;
}

// Callable for run_blocking that blocks a worker thread on the helper's first event for at most
// `limit`; an empty result means the wait ran out.
struct FirstWait {
  std::shared_ptr<FirstEvent> first;
  std::chrono::milliseconds limit;
  std::optional<json::Value> operator()() const { return first->wait(limit); }
};

// A share helper that never reached the slot, stopped.
struct StopUnclaimed {
  std::shared_ptr<ShareHelper> helper;
  void operator()() const { stop_child(*helper->input, *helper->child, kShareStopLine); }
};

// True while a call node is installed, read under node_mu.
bool node_runs() {
  std::lock_guard lock(globals().node_mu);
  return globals().node != nullptr;
}

// The share whose start is still waiting for its helper's first event, and the signal it fires
// once it has answered: a second "on" meanwhile answers the view that start leads to. Read and
// written under the share-helper slot's lock.
struct PendingShare {
  std::weak_ptr<ShareHelper> helper;
  std::shared_ptr<ReadySignal> settled;
};

// A single process-wide record, created on first use; callers must hold share_helper_mu.
PendingShare& pending_share() {
  static PendingShare p;
  return p;
}

// The settled signal of the share in the slot while its start runs; null for none.
std::shared_ptr<ReadySignal> settled_of_running(const std::shared_ptr<ShareHelper>& running) {
  PendingShare& p = pending_share();
  if (!running || !p.settled) return nullptr;
  // Both owner_before tests false means the weak pointer and `running` share one control block, so
  // the pending start belongs to the helper now in the slot, even if the weak pointer has since
  // expired.
  const bool same = !p.helper.owner_before(running) && !running.owner_before(p.helper);
  return same ? p.settled : nullptr;
}

// Result of claim_share: `claimed` is true only when this call took the empty slot; otherwise
// `settled` is the occupant's start signal, or null when the pending record names another helper.
struct Claim {
  bool claimed = false;
  bool running = false;  // another share holds the slot
  std::shared_ptr<ReadySignal> settled;  // that share's, while its start runs
};

// `helper` into the empty slot with `settled` as its start's signal; or what holds it.
Claim claim_share(const std::shared_ptr<ShareHelper>& helper, const std::shared_ptr<ReadySignal>& settled) {
  Globals& g = globals();
  PendingShare& p = pending_share();
  std::lock_guard lock(g.share_helper_mu);
  // A null helper never claims, so claim_share(nullptr, nullptr) only probes the slot; when the
  // slot is occupied the answer carries the occupant's signal, so the caller can wait for its
  // start.
  if (g.share_helper || !helper) {
    return Claim{false, g.share_helper != nullptr, settled_of_running(g.share_helper)};
  }
  // The slot and the pending record change in one locked section, so a probe never sees a helper
  // without its signal.
  g.share_helper = helper;
  p.helper = helper;
  p.settled = settled;
  return Claim{true, false, nullptr};
}

// Fired when the start that claimed the slot has answered, whichever way.
struct SettleOnExit {
  std::shared_ptr<ReadySignal> settled;
  // Firing from a destructor wakes any waiting second "on" on every return path of the start,
  // errors included.
  ~SettleOnExit() { settled->fire(); }
};

struct SettledWait {
  std::shared_ptr<ReadySignal> settled;
  std::chrono::milliseconds limit;
  // Blocks a worker thread until the signal fires or `limit` passes; either way the caller then
  // reads the view.
  void operator()() const { settled->wait(limit); }
};

// The view once the running share's start has answered.
asio::awaitable<Answer> view_after(std::shared_ptr<ReadySignal> settled) {
  // With no signal there is nothing to wait for, and the current view is answered at once.
  if (settled) {
    // The wait uses the same limit as the first-event wait, so a waiting "on" is bounded like the
    // start it waits on.
    auto waiting = base::sync::run_blocking(SettledWait{std::move(settled), share_first_wait()});
    co_await std::move(waiting);
  }
  co_return call_view_json(snapshot());
}

// Turns a non-ready first event into the share's error: an "ev" of "cancelled" gives "cancelled",
// a string "msg" gives "capture: " plus that text (the time-out below gives "capture: timeout"),
// and anything else gives "capture: ?".
std::string first_event_error(const json::Value& event) {
  const json::Value* ev = event.is_object() ? event.find("ev") : nullptr;
  if (ev != nullptr && ev->is_string() && ev->as_string() == "cancelled") return "cancelled";
  const json::Value* msg = event.is_object() ? event.find("msg") : nullptr;
  if (msg != nullptr && msg->is_string()) return "capture: " + std::string(msg->as_string());
  return "capture: ?";
}

// Only an object whose "ev" is the string "ready" counts; a non-object is never ready.
bool is_ready(const json::Value& event) {
  const json::Value* ev = event.is_object() ? event.find("ev") : nullptr;
  return ev != nullptr && ev->is_string() && ev->as_string() == "ready";
}

// The new helper, plus the read end of its stdout as a raw descriptor, which the caller must close
// or hand to the pump thread.
struct Spawned {
  std::shared_ptr<ShareHelper> helper;
  int out_fd = -1;
};

std::expected<Spawned, std::string> spawn_share_helper(const std::string& source) {
  ignore_sigpipe();
  // Stdin and stdout are piped so the helper can be commanded and read, while stderr goes to this
  // process's stderr; the capture asks for a border and 2500 kbps.
  auto child = lib::spawn_child(
      screen::helper_command({"share", "--source", source, "--border", "--kbps", "2500"}),
      lib::ChildStdio{.in = lib::ChildStream::pipe, .out = lib::ChildStream::pipe, .err = lib::ChildStream::inherit});
  if (!child) {
    const base::Error& e = child.error();
    // The error's cause, when present, is preferred over its own message.
    return std::unexpected("helper: " + (e.cause() != nullptr ? e.cause()->message() : e.message()));
  }
  Spawned out;
  out.out_fd = child->take_stdout();
  out.helper = std::make_shared<ShareHelper>();
  // The stdin holder and the process are shared pointers, so the slot and the stop paths can reach
  // the same helper.
  out.helper->input = std::make_shared<InputHolder>(child->take_stdin());
  out.helper->child = std::make_shared<HelperProcess>(std::move(*child));
  return out;
}

// The helper's first event, or the time-out read as one.
asio::awaitable<json::Value> first_event(std::shared_ptr<FirstEvent> first) {
  // A nullopt from the wait means the limit passed; it becomes an error event, so the caller
  // handles a time-out like any failed start.
  auto waiting = base::sync::run_blocking(FirstWait{std::move(first), share_first_wait()});
  std::optional<json::Value> got = co_await std::move(waiting);
  if (got) co_return std::move(*got);
  json::Value timeout = json::Value::object();
  timeout.set("ev", "error");
  timeout.set("msg", "timeout");
  co_return timeout;
}

// Capture runs: the own screen flag set and told to the peers, unless an "off" or the call's
// end came during the wait.
asio::awaitable<Answer> share_started(shell::AppHandle app, std::shared_ptr<ShareHelper> helper) {
  Globals& g = globals();
  bool still_own = false;
  {
    std::lock_guard lock(g.share_helper_mu);
    // The slot is compared under its lock, because an "off" or the call's end during the wait
    // replaces or clears it.
    still_own = g.share_helper == helper;
  }
  // An "off" that came during the wait has stopped this helper already and said so.
  if (!still_own) co_return call_view_json(snapshot());
  bool sharing = false;
  {
    // node_mu is held outside state_mu, the same order as every other place in this file that
    // holds both.
    std::lock_guard node_lock(g.node_mu);
    // The flag is set and pushed only while a node runs, with node_mu held across the push.
    if (g.node) {
      {
        std::lock_guard lock(g.state_mu);
        g.state.me.screen = true;
      }
      push_state(*g.node);
      sharing = true;
    }
  }
  if (!sharing) {
    // The call ended during the wait: the helper must not go on capturing for nobody.
    auto stopping = stop_screen_if(helper);
    co_await std::move(stopping);
    co_return std::unexpected(std::string("not_in_call"));
  }
  emit(app);
  co_return call_view_json(snapshot());
}

asio::awaitable<Answer> screen_on(shell::AppHandle app, std::string source) {
  // A share needs a running node; share_started checks again, because the call may end during the
  // wait.
  if (!node_runs()) co_return std::unexpected(std::string("not_in_call"));
  // A probe comes first: when another share holds the slot, no helper is spawned, and the answer
  // is the view after that share's start has answered.
  if (const Claim held = claim_share(nullptr, nullptr); held.running) {
    auto viewing = view_after(held.settled);
    co_return co_await std::move(viewing);
  }
  auto spawned = spawn_share_helper(source);
  if (!spawned) co_return std::unexpected(std::move(spawned).error());
  // `out_fd` is owned from here on and must be closed on every path that does not hand it to the
  // pump thread.
  auto [helper, out_fd] = std::move(*spawned);
  const std::weak_ptr<ShareHelper> own = helper;
  // Another start may have taken the slot since the check above: of two starts at once one
  // helper stays, and the other is stopped before anyone saw it.
  auto settled = std::make_shared<ReadySignal>();
  const Claim claim = claim_share(helper, settled);
  if (!claim.claimed) {
    ::close(out_fd);
    auto stopping = base::sync::run_blocking(StopUnclaimed{std::move(helper)});
    co_await std::move(stopping);
    auto viewing = view_after(claim.settled);
    co_return co_await std::move(viewing);
  }
  // From here on every return fires `settled`, which releases any "on" waiting in view_after.
  const SettleOnExit settle{settled};
  auto first = std::make_shared<FirstEvent>();
  std::string thread_error;
  try {
    // The pump gets the descriptor and only a weak pointer to the helper, and it fills `first`
    // with the first event it reads.
    std::thread(share_helper_pump, app, out_fd, first, own).detach();
  } catch (const std::system_error& e) {
    ::close(out_fd);
    thread_error = e.code().message();
  }
  // A failed thread creation leaves a claimed helper with no reader; it is stopped, and the answer
  // is "helper: " followed by the system's text.
  if (!thread_error.empty()) {
    auto stopping = stop_screen_if(own);
    co_await std::move(stopping);
    co_return std::unexpected("helper: " + thread_error);
  }
  auto waiting = first_event(first);
  const json::Value event = co_await std::move(waiting);
  // Any first event other than "ready", a time-out included, stops the helper and answers the text
  // from first_event_error.
  if (!is_ready(event)) {
    auto stopping = stop_screen_if(own);
    co_await std::move(stopping);
    co_return std::unexpected(first_event_error(event));
  }
  // The strong pointer is passed so share_started can compare it with the slot.
  auto starting = share_started(std::move(app), std::move(helper));
  co_return co_await std::move(starting);
}

}  // namespace

asio::awaitable<Answer> start_call(shell::AppHandle app, lib::AppState& state, StartArgs args) {
  // An unknown space is refused before anything else is touched.
  auto client = spaces::get(*state.spaces, args.space);
  if (!client) co_return std::unexpected(std::string("no_space"));
  // Only an idle or previewing device may start; this must run with state_mu held.
  const auto may_start = [] {
    const std::string& phase = globals().state.phase;
    return phase == kPhaseIdle || phase == kPhasePreview;
  };
  {
    std::lock_guard lock(globals().state_mu);
    // A first check that fails fast before the slow lookups; it is repeated below.
    if (!may_start()) co_return std::unexpected(std::string("busy"));
  }
  auto channels = client::channel_summaries(*client);
  if (!channels) co_return std::unexpected(channels.error().message());
  // A channel missing from the summaries answers "no_channel" with the state untouched.
  const auto found = std::ranges::find_if(*channels, [&](const auto& c) { return c.id == args.channel; });
  if (found == channels->end()) co_return std::unexpected(std::string("no_channel"));
  const bool dm = found->kind == model::ChannelType::dm;
  const auto self = client::self_identity(*client);
  const std::string me = self ? self->person.id : "";
  std::vector<std::string> ring;
  // A direct conversation rings the channel's members and ignores the given list; elsewhere the
  // given list is used. The own id is skipped, and non-direct lists are cut at 8: the own id, one
  // other, then ten more yields the other and the first seven.
  for (const auto& p : dm ? found->members : args.ring) {
    if (p == me) continue;
    if (!dm && ring.size() == 8) break;
    ring.push_back(p);
  }
  const bool video = args.media == "video";
  // The caller shown for a direct call is its first other member; channel calls have none.
  const std::string caller = dm && !ring.empty() ? ring.front() : "";
  const std::string caller_name = caller.empty() ? "" : person_name(*client, caller);
  Globals& g = globals();
  {
    // Tested again where the call is installed, with the generation moved in the same section:
    // of two starts at once one wins, and the refused one fences nothing.
    std::lock_guard lock(g.state_mu);
    if (!may_start()) co_return std::unexpected(std::string("busy"));
    ++g.generation;
    CallState next;
    // Coming from preview, the chosen mic and camera carry over; otherwise the mic is on and the
    // camera is on only for "video".
    next.me.mic = g.state.phase == kPhasePreview ? g.state.me.mic : true;
    next.me.cam = g.state.phase == kPhasePreview ? g.state.me.cam : video;
    // ws, devices and encoder carry over from the previous state, and every other field starts
    // fresh.
    next.ws = g.state.ws;
    next.devices = g.state.devices;
    next.encoder = g.state.encoder;
    // A direct call starts ringing out, while a channel call is in the call at once.
    next.phase = std::string(dm ? kPhaseRingingOut : kPhaseInCall);
    next.space = args.space;
    next.channel = args.channel;
    next.media = args.media;
    next.started = base::now_ms();
    next.door = true;
    next.dm = dm;
    next.caller = caller;
    next.caller_name = caller_name;
    g.state = std::move(next);
  }
  auto starting = start_helper(app, video);
  auto helper = co_await std::move(starting);
  if (!helper) {
    // The helper failed before any node existed, so only the state is reset, with "helper" as the
    // end.
    fail_idle(app, "helper");
    co_return std::unexpected(helper.error().message());
  }
  crypto::ensure_sodium();
  // A fresh 32-byte random token is given to the node and published base64 in the message, which
  // makes 44 characters.
  base::Bytes token(32);
  randombytes_buf(token.data(), token.size());
  // Eight random bytes as hex, the 16-character id the tests check.
  const std::string call_id = random_hex(8);
  auto started = start_node(app, client, args.channel, call_id, token);
  if (!started) {
    auto failing = fail_started(app, started.error());
    co_return co_await std::move(failing);
  }
  std::shared_ptr<node::CallNode> running = *started;
  push_state(*running);
  model::Call record;
  record.id = call_id;
  record.state = dm ? "ringing" : "live";
  record.media = args.media;
  // The door addresses come from the running node, so the message names the port it actually
  // bound.
  record.addrs = running->addrs();
  record.relays = screen::clone_strings(screen::internet_config());
  record.token = base::base64_encode(token, base::Base64::standard);
  record.ring = ring;
  record.started = base::now_ms();
  auto posted = client::post_call_message(*client, args.channel, args.text, std::move(record));
  if (!posted) {
    // The message never posted: the node is left, and the global slot is cleared only if it still
    // holds this node. Then the helper stops and the state turns idle with "error".
    auto leaving = leave_node(running);
    co_await std::move(leaving);
    {
      std::lock_guard lock(g.node_mu);
      if (g.node == running) g.node = nullptr;
    }
    running.reset();
    auto failing = fail_started(app, posted.error().display());
    co_return co_await std::move(failing);
  }
  {
    std::lock_guard lock(g.state_mu);
    // The message and call ids are recorded only after posting succeeds.
    g.state.msg = *posted;
    g.state.call_id = call_id;
  }
  if (dm) {
    // Only direct calls get a ring time-out; it is spawned on the node's runtime with the posted
    // message and the generation read here.
    asio::co_spawn(running->core()->runtime, ring_timeout(app, client, *posted, g.generation.load()),
                   asio::detached);
  }
  emit(app);
  co_return call_view_json(snapshot());
}

asio::awaitable<Answer> join_call(shell::AppHandle app, lib::AppState& state, std::string space, std::string msg,
                                  std::string media) {
  auto client = spaces::get(*state.spaces, space);
  if (!client) co_return std::unexpected(std::string("no_space"));
  // A join is refused only while ringing out, in a call or already joining; idle, preview and an
  // incoming ring may join.
  const auto may_join = [] {
    const std::string& phase = globals().state.phase;
    return phase != kPhaseRingingOut && phase != kPhaseInCall && phase != kPhaseJoining;
  };
  {
    std::lock_guard lock(globals().state_mu);
    if (!may_join()) co_return std::unexpected(std::string("busy"));
  }
  auto read = client::message_by_id(*client, msg);
  if (!read) co_return std::unexpected(read.error().display());
  if (!*read) co_return std::unexpected(std::string("no_msg"));
  if (!(*read)->call) co_return std::unexpected(std::string("no_call"));
  const model::Call call = *(*read)->call;
  const std::string channel = (*read)->channel;
  const std::string poster = (*read)->person;
  // Only a ringing or live call can be joined; any other state, such as "moved", answers "ended".
  if (call.state != "ringing" && call.state != "live") co_return std::unexpected(std::string("ended"));
  // The call's device is checked against the message before any state changes; a refusal answers
  // "denied:" and its text.
  if (auto peer = client::check_call_peer(*client, msg, call.device); !peer) {
    co_return std::unexpected("denied:" + peer.error().display());
  }
  auto channels = client::channel_summaries(*client);
  if (!channels) co_return std::unexpected(channels.error().display());
  const auto found = std::ranges::find_if(*channels, [&](const auto& c) { return c.id == channel; });
  // A channel missing from the summaries counts as not direct rather than as an error.
  const bool dm = found != channels->end() && found->kind == model::ChannelType::dm;
  const bool video = media == "video";
  const std::string caller_name = person_name(*client, poster);
  Globals& g = globals();
  {
    std::lock_guard lock(g.state_mu);
    if (!may_join()) co_return std::unexpected(std::string("busy"));
    ++g.generation;
    // Preview media carry over only when the preview was of the call's own channel.
    const bool keep = g.state.phase == kPhasePreview && g.state.channel == channel;
    CallState next;
    next.me.mic = keep ? g.state.me.mic : true;
    next.me.cam = keep ? g.state.me.cam : video;
    next.ws = g.state.ws;
    next.devices = g.state.devices;
    next.encoder = g.state.encoder;
    next.phase = std::string(kPhaseJoining);
    next.space = space;
    next.channel = channel;
    next.msg = msg;
    next.call_id = call.id;
    // The recorded media come from the call's message; the requested media decides only the camera
    // default and the helper.
    next.media = call.media;
    next.dm = dm;
    next.caller = poster;
    next.caller_name = caller_name;
    g.state = std::move(next);
  }
  {
    std::lock_guard lock(g.no_ring_mu);
    // The message is marked so it never rings this device again, whatever happens next.
    g.no_ring.insert(msg);
  }
  auto starting = start_helper(app, video);
  auto helper = co_await std::move(starting);
  if (!helper) {
    fail_idle(app, "helper");
    co_return std::unexpected(helper.error().message());
  }
  // A token that fails to decode is passed on as empty bytes.
  auto token = base::base64_decode(call.token, base::Base64::standard);
  auto started = start_node(app, client, channel, call.id, token ? *token : base::Bytes());
  if (!started) {
    auto failing = fail_started(app, started.error());
    co_return co_await std::move(failing);
  }
  std::shared_ptr<node::CallNode> running = *started;
  // The joining phase is pushed and shown before the dial, which may take a while.
  push_state(*running);
  emit(app);
  // The join runs on the node's own runtime, and this coroutine resumes once it completes.
  auto joined = co_await asio::co_spawn(running->core()->runtime,
                                        node::join(*running, call.device, screen::parse_addrs(call.addrs)),
                                        asio::use_awaitable);
  if (!joined) {
    base::log::get(kLogTarget)->info("llamada: no se pudo entrar: {}", joined.error().display());
    // One reason text serves as both the recorded end and the answer, for example "unreachable".
    const std::string reason = join_answer(joined.error());
    running.reset();
    auto ending = end(reason, app);
    co_await std::move(ending);
    co_return std::unexpected(reason);
  }
  push_state(*running);
  emit(app);
  co_return call_view_json(snapshot());
}

asio::awaitable<Answer> leave_call(shell::AppHandle app) {
  // With no call running there is nothing to tear down; only the last end becomes "left" and is
  // told.
  if (!is_busy()) {
    reset_idle("left");
    emit(app);
    co_return std::string(kNull);
  }
  auto ending = end("left", app);
  co_await std::move(ending);
  co_return std::string(kNull);
}

asio::awaitable<Answer> decline_call(shell::AppHandle app, std::string msg) {
  Globals& g = globals();
  {
    // Recorded even when this message is not ringing now, so a later ring of it stays quiet.
    std::lock_guard lock(g.no_ring_mu);
    g.no_ring.insert(msg);
  }
  bool ringing = false;
  {
    std::lock_guard lock(g.state_mu);
    // Only the ring of this very message is stopped; declining any other message leaves the
    // current state alone.
    ringing = g.state.phase == kPhaseRingingIn && g.state.msg == msg;
  }
  if (ringing) {
    // The helper is stopped before the state goes idle.
    auto stopping = stop_helper();
    co_await std::move(stopping);
    reset_idle("declined");
    emit(app);
  }
  co_return std::string(kNull);
}

asio::awaitable<Answer> set_media(shell::AppHandle app, std::optional<bool> mic, std::optional<bool> cam,
                                  std::optional<bool> hand) {
  Globals& g = globals();
  {
    std::lock_guard lock(g.state_mu);
    if (mic) g.state.me.mic = *mic;
    if (cam) g.state.me.cam = *cam;
    // A raised hand stores the time it was raised, and lowering it clears the time.
    if (hand) g.state.me.hand = *hand ? std::optional<std::int64_t>(base::now_ms()) : std::nullopt;
  }
  // Only the switches given are sent, as {"cmd": "mic" or "cam", "on": bool}; the hand reaches
  // peers only through the pushed state.
  for (const auto& [name, value] : {std::pair{"mic", mic}, std::pair{"cam", cam}}) {
    if (!value) continue;
    json::Value command = json::Value::object();
    command.set("cmd", name);
    command.set("on", *value);
    send_command(command);
  }
  {
    // Sent even when nothing changed: a peer that missed a state gets it again.
    std::lock_guard lock(g.node_mu);
    if (g.node) push_state(*g.node);
  }
  emit(app);
  co_return call_view_json(snapshot());
}

asio::awaitable<Answer> share_screen(shell::AppHandle app, bool on, std::optional<std::string> source) {
  if (on) {
    // With no source given, the share uses "monitor:0".
    auto starting = screen_on(std::move(app), source.value_or("monitor:0"));
    co_return co_await std::move(starting);
  }
  // An "off" always runs, even with nothing shared, and answers the view.
  auto stopping = stop_screen();
  co_await std::move(stopping);
  emit(app);
  co_return call_view_json(snapshot());
}

std::string person_name(client::Client& client, std::string_view person) {
  // A linear scan of the directory's persons; the first matching id wins.
  const auto dir = client::directory(client);
  if (!dir) return "";
  for (const auto& p : dir->persons) {
    if (p.id == person) return p.name;
  }
  return "";
}

}  // namespace call
