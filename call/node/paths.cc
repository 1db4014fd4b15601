/*
 * Turns the shared relay race's result into the call's dial error, and writes UDP endpoints as
 * text. connect_paths fills the race's inputs from the node core's endpoint, socket, identity and
 * settings, awaits the race, and maps a failure through from_path.
 */
#include "call/node/paths.h"

namespace call::node {

std::string DialError::display() const {
  if (const auto* u = std::get_if<Unreachable>(&why)) return "unreachable: " + u->text;
  if (const auto* d = std::get_if<Denied>(&why)) return "denied: " + d->reason;
  return "wrong_peer";
}

DialError from_path(screen::relay::PathError e) {
  using K = screen::relay::PathError::Kind;
  switch (e.kind) {
    case K::denied:
      return DialError::denied(std::move(e.text));
    case K::wrong_peer:
      return DialError::wrong_peer();
    // Unreachable, and any kind the switch does not name, fall through to the unreachable error
    // below.
    case K::unreachable:
      break;
  }
  return DialError::unreachable(std::move(e.text));
}

asio::awaitable<std::expected<PathOutcome, DialError>> connect_paths(
    std::shared_ptr<NodeCore> core, std::string device, std::vector<udp::endpoint> addrs) {
  screen::relay::RaceInputs in;
  in.endpoint = core->endpoint;
  in.mux = core->socket;
  in.identity = core->identity;
  in.internet.relays = core->config.relays;
  in.internet.stun = core->config.stun;
  in.internet.force_relay = core->config.force_relay;
  in.device = std::move(device);
  in.addrs = std::move(addrs);
  in.direct_timeout = core->config.direct_timeout;
  in.relay_delay = core->config.relay_delay;
  auto won = co_await screen::relay::race_paths(std::move(in));
  if (!won) co_return std::unexpected(from_path(std::move(won.error())));
  co_return std::move(*won);
}

std::string addr_text(const udp::endpoint& e) {
  const std::string port = std::to_string(e.port());
  if (!e.address().is_v6()) return e.address().to_string() + ":" + port;
  auto v6 = e.address().to_v6();
  const auto scope = v6.scope_id();
  v6.scope_id(0);
  std::string host = v6.to_string();
  if (scope != 0) host += "%" + std::to_string(scope);
  return "[" + host + "]:" + port;
}

}  // namespace call::node
