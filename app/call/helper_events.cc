/*
 * Applies events from the media helper to the shared call state. Each event is a JSON object whose
 * "ev" string picks the handler. "ready", "devices" and "error" update the state under state_mu
 * and then emit to the app, outside the lock. "stats" updates silently. "key_needed" forwards a
 * key-frame request to the node, if there is one, under node_mu.
 */
#include "app/call/helper_events.h"

#include <mutex>
#include <string>

#include "app/call/state.h"
#include "base/log.h"
#include "call/node/ops.h"

namespace call {
namespace {

std::string text_or_empty(const json::Value& event, std::string_view key) {
  const json::Value* v = event.find(key);
  // A missing key and a non-string value both give "", so {"ws":7} clears ws.
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace

std::pair<std::uint16_t, std::uint8_t> decode_tile(const json::Value* peer) {
  std::uint16_t tile = 0;
  if (peer != nullptr && peer->is_number() && peer->as_number().is_u64()) {
    tile = static_cast<std::uint16_t>(peer->as_number().u64() & 0xFFFF);
  }
  // Example: 32771 is 0x8003, so participant 0x0003 = 3 and the top bit gives track 1. A value of
  // 65539 keeps only its low 16 bits, 3, so it gives (3, 0).
  return {static_cast<std::uint16_t>(tile & 0x7FFF), static_cast<std::uint8_t>(tile >> 15)};
}

void on_helper_event(const shell::AppHandle& app, const json::Value& event) {
  if (!event.is_object()) return;
  const json::Value* ev = event.find("ev");
  if (ev == nullptr || !ev->is_string()) return;
  const std::string_view name = ev->as_string();
  Globals& g = globals();
  if (name == "ready") {
    {
      std::lock_guard lock(g.state_mu);
      g.state.ws = text_or_empty(event, "ws");
      g.state.encoder = text_or_empty(event, "encoder");
    }
    emit(app);
  } else if (name == "devices") {
    {
      std::lock_guard lock(g.state_mu);
      g.state.devices = event;
    }
    emit(app);
  } else if (name == "error") {
    base::log::get("vokra_app_lib::call")->warn("llamada: medios: {}", event.to_string());
    {
      std::lock_guard lock(g.state_mu);
      const json::Value* what = event.find("what");
      // Only what == "cam" turns the camera off; other errors leave me untouched.
      if (what != nullptr && what->is_string() && what->as_string() == "cam") g.state.me.cam = false;
      // Drops the oldest entry before adding, so at most kKeptHelperErrors remain, newest last.
      if (g.state.errors.size() >= kKeptHelperErrors) g.state.errors.erase(g.state.errors.begin());
      g.state.errors.push_back(event);
    }
    emit(app);
  } else if (name == "stats") {
    std::lock_guard lock(g.state_mu);
    // Stats change often, so they update the state without an emit.
    g.state.stats = event;
  } else if (name == "key_needed") {
    const auto [participant, track] = decode_tile(event.find("peer"));
    std::lock_guard lock(g.node_mu);
    if (g.node) node::request_key(*g.node, participant, track);
  }
}

}  // namespace call
