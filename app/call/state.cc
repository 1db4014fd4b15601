/*
 * Holds the process-wide call state and renders it as the JSON "call" event. snapshot copies the
 * state under the state mutex, releases it, then under the node mutex adds live relay and per-peer
 * figures from the running node; emit sends that snapshot to the front-end. reset_idle, in_space
 * and is_busy each take the state mutex for a single read or write.
 */
#include "app/call/state.h"

#include "base/json/writer.h"
#include "call/node/ops.h"

namespace call {
namespace {

views::RelayStatus relay_view(const screen::relay::RelayStatus& r) {
  return views::RelayStatus{r.url, r.region, r.state, r.public_addr, r.nat, r.error};
}

views::PeerState peer_state_view(const wire::PeerState& s) {
  return views::PeerState{s.mic, s.cam, s.hand, s.screen};
}

void live_figures(node::CallNode& n, CallView& v) {
  v.relays.clear();
  for (const auto& r : node::relay_status(n)) v.relays.push_back(relay_view(r));
  const auto stats = node::peer_stats(n);
  for (auto& p : v.peers) {
    for (const auto& s : stats) {
      // Peers with no matching stats keep the figures they already had.
      if (s.id != p.peer) continue;
      p.rtt_ms = s.rtt_ms;
      // Loss is a percentage of packets sent: 5 lost of 200 sent gives 2.5; when none were sent it
      // is 0 rather than a division by zero.
      p.loss = s.sent == 0 ? 0.0 : static_cast<double>(s.lost) * 100.0 / static_cast<double>(s.sent);
      p.state = peer_state_view(s.state);
      p.route = s.path;
      break;
    }
  }
}

void key_str(json::Writer& w, std::string_view key, std::string_view v) {
  w.key(key);
  w.string(v);
}

}  // namespace

Globals& globals() {
  // A function-local static built on first use; every caller shares this one instance.
  static Globals g;
  return g;
}

// The lock is never read; taking it by reference makes each caller hold a unique_lock to get a
// copy.
CallView current(const std::unique_lock<base::sync::RankedMutex>&) { return globals().state; }

CallView snapshot() {
  Globals& g = globals();
  CallView v;
  {
    std::unique_lock lock(g.state_mu);
    // The state lock is dropped before the node lock is taken, so this function never holds both
    // at once.
    v = current(lock);
  }
  std::lock_guard node_lock(g.node_mu);
  if (g.node) live_figures(*g.node, v);
  return v;
}

void reset_idle(std::string_view reason) {
  Globals& g = globals();
  std::lock_guard lock(g.state_mu);
  // Every field returns to its default, then last_end records why the call ended, for example
  // "missed".
  g.state = CallState{};
  g.state.last_end = std::string(reason);
}

bool in_space(std::string_view space) {
  Globals& g = globals();
  std::lock_guard lock(g.state_mu);
  return g.state.phase != kPhaseIdle && g.state.space == space;
}

bool is_busy() {
  Globals& g = globals();
  std::lock_guard lock(g.state_mu);
  return g.state.phase != kPhaseIdle;
}

void write_call_view(std::string& out, const CallView& v) {
  json::Writer w(out);
  w.begin_object();
  key_str(w, "phase", v.phase);
  key_str(w, "space", v.space);
  key_str(w, "channel", v.channel);
  key_str(w, "msg", v.msg);
  key_str(w, "call_id", v.call_id);
  key_str(w, "media", v.media);
  w.key("door");
  w.boolean(v.door);
  w.key("dm");
  w.boolean(v.dm);
  w.key("started");
  w.i64(v.started);
  key_str(w, "caller", v.caller);
  key_str(w, "caller_name", v.caller_name);
  w.key("me");
  views::write_media_state(w, v.me);
  w.key("peers");
  w.begin_array();
  for (const auto& p : v.peers) views::write_peer_stats(w, p);
  w.end_array();
  key_str(w, "ws", v.ws);
  w.key("devices");
  v.devices.write(w);
  w.key("errors");
  w.begin_array();
  for (const auto& e : v.errors) e.write(w);
  w.end_array();
  key_str(w, "encoder", v.encoder);
  w.key("relays");
  views::write_relays(w, v.relays);
  key_str(w, "last_end", v.last_end);
  w.key("stats");
  v.stats.write(w);
  w.end_object();
}

std::string call_view_json(const CallView& v) {
  std::string out;
  write_call_view(out, v);
  return out;
}

void emit(const shell::AppHandle& app) { app.emit(std::string(kEventCall), call_view_json(snapshot())); }

void leave(const shell::AppHandle& app) {
  reset_idle("left");
  emit(app);
}

}  // namespace call
