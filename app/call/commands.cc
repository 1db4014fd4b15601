#include "app/call/commands.h"

#include <sodium.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/call/end.h"
#include "app/call/helper.h"
#include "app/call/node.h"
#include "app/call/node_events.h"
#include "app/call/state.h"
#include "app/lib/app_state.h"
#include "base/clock.h"
#include "base/crypto/sodium.h"
#include "base/log.h"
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

constexpr std::string_view kNull = "null";

std::string person_name(client::Client& client, std::string_view person) {
  const auto dir = client::directory(client);
  if (!dir) return "";
  for (const auto& p : dir->persons) {
    if (p.id == person) return p.name;
  }
  return "";
}

// The state left behind by a start or join that failed after it took the call over.
void fail_idle(const shell::AppHandle& app, std::string_view last_end) {
  reset_idle(last_end);
  emit(app);
}

// A start or join that fails once its helper runs: the helper goes and the state turns idle
// with "error".
asio::awaitable<Answer> fail_started(shell::AppHandle app, std::string error) {
  auto stopping = stop_helper();
  co_await std::move(stopping);
  fail_idle(app, "error");
  co_return std::unexpected(std::move(error));
}

std::string join_answer(const node::DialError& e) {
  if (std::holds_alternative<node::DialError::Unreachable>(e.why)) return "unreachable";
  if (const auto* d = std::get_if<node::DialError::Denied>(&e.why)) return "denied:" + d->reason;
  return "wrong_peer";
}

}  // namespace

asio::awaitable<Answer> start_call(shell::AppHandle app, lib::AppState& state, StartArgs args) {
  auto client = spaces::get(*state.spaces, args.space);
  if (!client) co_return std::unexpected(std::string("no_space"));
  const auto may_start = [] {
    const std::string& phase = globals().state.phase;
    return phase == kPhaseIdle || phase == kPhasePreview;
  };
  {
    std::lock_guard lock(globals().state_mu);
    if (!may_start()) co_return std::unexpected(std::string("busy"));
  }
  auto channels = client::channel_summaries(*client);
  if (!channels) co_return std::unexpected(channels.error().message());
  const auto found = std::ranges::find_if(*channels, [&](const auto& c) { return c.id == args.channel; });
  if (found == channels->end()) co_return std::unexpected(std::string("no_channel"));
  const bool dm = found->kind == model::ChannelType::dm;
  const auto self = client::self_identity(*client);
  const std::string me = self ? self->person.id : "";
  std::vector<std::string> ring;
  for (const auto& p : dm ? found->members : args.ring) {
    if (p == me) continue;
    if (!dm && ring.size() == 8) break;
    ring.push_back(p);
  }
  const bool video = args.media == "video";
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
    next.me.mic = g.state.phase == kPhasePreview ? g.state.me.mic : true;
    next.me.cam = g.state.phase == kPhasePreview ? g.state.me.cam : video;
    next.ws = g.state.ws;
    next.devices = g.state.devices;
    next.encoder = g.state.encoder;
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
    fail_idle(app, "helper");
    co_return std::unexpected(helper.error().message());
  }
  crypto::ensure_sodium();
  base::Bytes token(32);
  randombytes_buf(token.data(), token.size());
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
  record.addrs = running->addrs();
  record.relays = screen::clone_strings(screen::internet_config());
  record.token = base::base64_encode(token, base::Base64::standard);
  record.ring = ring;
  record.started = base::now_ms();
  auto posted = client::post_call_message(*client, args.channel, args.text, std::move(record));
  if (!posted) {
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
    g.state.msg = *posted;
    g.state.call_id = call_id;
  }
  if (dm) {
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
  if (call.state != "ringing" && call.state != "live") co_return std::unexpected(std::string("ended"));
  if (auto peer = client::check_call_peer(*client, msg, call.device); !peer) {
    co_return std::unexpected("denied:" + peer.error().display());
  }
  auto channels = client::channel_summaries(*client);
  if (!channels) co_return std::unexpected(channels.error().display());
  const auto found = std::ranges::find_if(*channels, [&](const auto& c) { return c.id == channel; });
  const bool dm = found != channels->end() && found->kind == model::ChannelType::dm;
  const bool video = media == "video";
  const std::string caller_name = person_name(*client, poster);
  Globals& g = globals();
  {
    std::lock_guard lock(g.state_mu);
    if (!may_join()) co_return std::unexpected(std::string("busy"));
    ++g.generation;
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
    next.media = call.media;
    next.dm = dm;
    next.caller = poster;
    next.caller_name = caller_name;
    g.state = std::move(next);
  }
  {
    std::lock_guard lock(g.no_ring_mu);
    g.no_ring.insert(msg);
  }
  auto starting = start_helper(app, video);
  auto helper = co_await std::move(starting);
  if (!helper) {
    fail_idle(app, "helper");
    co_return std::unexpected(helper.error().message());
  }
  auto token = base::base64_decode(call.token, base::Base64::standard);
  auto started = start_node(app, client, channel, call.id, token ? *token : base::Bytes());
  if (!started) {
    auto failing = fail_started(app, started.error());
    co_return co_await std::move(failing);
  }
  std::shared_ptr<node::CallNode> running = *started;
  push_state(*running);
  emit(app);
  auto joined = co_await asio::co_spawn(running->core()->runtime,
                                        node::join(*running, call.device, screen::parse_addrs(call.addrs)),
                                        asio::use_awaitable);
  if (!joined) {
    base::log::get(kLogTarget)->info("llamada: no se pudo entrar: {}", joined.error().display());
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
    std::lock_guard lock(g.no_ring_mu);
    g.no_ring.insert(msg);
  }
  bool ringing = false;
  {
    std::lock_guard lock(g.state_mu);
    ringing = g.state.phase == kPhaseRingingIn && g.state.msg == msg;
  }
  if (ringing) {
    auto stopping = stop_helper();
    co_await std::move(stopping);
    reset_idle("declined");
    emit(app);
  }
  co_return std::string(kNull);
}

}  // namespace call
