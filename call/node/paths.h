// The connection paths of a dial: direct attempts to each address of the peer raced against one
// attempt through the relays, with the node's own limits and internet settings. A call dial
// and a screen viewer run the same race, so its texts and its choice among failures are the
// race's own.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "call/node/node.h"
#include "screen/relay/race.h"

namespace call::node {

// Why a connection attempt or a whole dial failed.
struct DialError {
  struct Unreachable {
    std::string text;
  };
  struct Denied {
    std::string reason;
  };
  struct WrongPeer {};
  std::variant<Unreachable, Denied, WrongPeer> why;

  static DialError unreachable(std::string text) { return {Unreachable{std::move(text)}}; }
  static DialError denied(std::string reason) { return {Denied{std::move(reason)}}; }
  static DialError wrong_peer() { return {WrongPeer{}}; }

  // "unreachable: T", "denied: R" or "wrong_peer".
  std::string display() const;
};

using PathOutcome = screen::relay::PathOutcome;

DialError from_path(screen::relay::PathError e);

// The race towards `device` at `addrs` with the node's endpoint, socket, identity, direct
// time-out, relay head start and internet settings.
asio::awaitable<std::expected<PathOutcome, DialError>> connect_paths(
    std::shared_ptr<NodeCore> core, std::string device, std::vector<udp::endpoint> addrs);

// "a.b.c.d:p", or "[v6%scope]:p" (the scope only when there is one).
std::string addr_text(const udp::endpoint& e);

}  // namespace call::node
