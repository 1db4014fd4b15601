/*
 * Lists a space's recent calls as JSON for the front-end, and closes the call messages this device
 * left open. mark_ended reads the running call's message under the state mutex and spares that
 * message while the phase is not idle.
 */
#include "app/call/records.h"

#include "app/call/state.h"
#include "app/commands/error_code.h"
#include "app/lib/app_state.h"
#include "base/json/writer.h"
#include "core/client/publications/calls.h"

namespace call {

std::expected<std::string, std::string> open_calls(lib::AppState& state, std::string_view space) {
  spaces::ClientHandle c = spaces::get(*state.spaces, space);
  if (!c) return std::unexpected(std::string("no_space"));
  auto calls = client::recent_calls(*c);
  if (!calls) return std::unexpected(lib::error_text(calls.error()));
  // Written by hand around each record's own form, spliced in whole.
  std::string out = "[";
  for (const auto& r : *calls) {
    // A comma goes before every record but the first: the output stays at size 1, just "[", until
    // one record has been written.
    if (out.size() > 1) out += ',';
    out += "{\"call\":";
    r.call.serialize(out);
    out += ",\"channel\":";
    json::append_string(out, r.channel);
    out += ",\"msg\":";
    json::append_string(out, r.msg);
    out += ",\"person\":";
    json::append_string(out, r.person);
    out += '}';
  }
  out += ']';
  return out;
}

void mark_ended(client::Client& c, std::string_view text, std::int64_t started_before) {
  auto own = client::own_call_messages(c);
  if (!own) return;
  Globals& g = globals();
  std::string running;
  {
    std::lock_guard lock(g.state_mu);
    running = g.state.msg;
  }
  for (const auto& [msg, record] : *own) {
    // A record started at or after the cutoff belongs to a call this run is starting; the default
    // cutoff, the int64 maximum, skips none.
    if (record.started >= started_before) continue;
    if (msg == running) {
      std::lock_guard lock(g.state_mu);
      if (g.state.phase != kPhaseIdle) continue;
    }
    (void)client::update_call_message(c, msg, text, "ended");
  }
}

}  // namespace call
