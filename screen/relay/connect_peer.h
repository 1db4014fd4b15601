// Reaching a peer device through the rendezvous relays: every relay is asked at once, the first
// that arranges an appointment with the peer is used, and over it a direct connection (with a
// punch towards the peer's candidates) races a connection carried by the relay's channel.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/crypto/sealed_box.h"
#include "net/identity/identity.h"
#include "net/internet/internet.h"
#include "net/mux/mux.h"
#include "net/quic/endpoint.h"
#include "net/signal/signal.h"
#include "screen/relay/attempt.h"
#include "screen/relay/timings.h"

namespace screen::relay {

// A connection to the peer found with a relay's help. `relay_link` is the relay signalling
// session that carries a relayed path's channel: whoever holds the connection holds it too, and
// letting it go stops the channel. A direct path leaves it empty.
struct PeerRoute {
  std::shared_ptr<quic::Connection> conn;
  crypto::PublicKey key{};
  std::optional<relay_signal::Signal> relay_link;
  std::string relay;  // the label of the relay that arranged it
  PathKind path = PathKind::direct;
};

struct PeerError {
  struct NotAllowed {};
  struct Failed {
    std::string text;
  };
  std::variant<NotAllowed, Failed> why;

  static PeerError not_allowed() { return {NotAllowed{}}; }
  static PeerError failed(std::string text) { return {Failed{std::move(text)}}; }
  bool is_not_allowed() const { return std::holds_alternative<NotAllowed>(why); }
};

using PeerResult = std::variant<PeerRoute, PeerError>;

asio::awaitable<PeerResult> connect_peer(internet::InternetConfig settings, identity::Identity identity,
                                         std::shared_ptr<mux::Mux> mux,
                                         std::shared_ptr<quic::Endpoint> endpoint,
                                         crypto::PublicKey peer_key, Timings timings = {});

}  // namespace screen::relay
