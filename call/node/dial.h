// The outgoing half of a call connection: reach a device by its addresses (or the relays),
// greet it, and on its welcome list it as a peer and dial every participant it names.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "call/node/node.h"
#include "call/node/paths.h"

namespace call::node {

inline constexpr std::string_view kErrNoAnswer = "sin respuesta al saludo";
inline constexpr std::string_view kErrOddAnswer = "respuesta rara";

// Real peers announce at most 8 addresses; more would only have us send Initials to
// addresses a peer chose for us.
inline constexpr std::size_t kMaxDialAddrs = 16;

using DialResult = std::expected<void, DialError>;

// Joins the call at its door device: its dial, the failure returned.
asio::awaitable<DialResult> join(const CallNode& node, std::string door,
                                 std::vector<udp::endpoint> addrs);

// Success at once, opening nothing, for the own device, a listed one or one being dialled;
// otherwise the race, the hello and the answer. A failure is logged once, a roster dial's
// with " [de la lista]". Giving up the await takes the device out of `dialling` as well.
asio::awaitable<DialResult> dial(std::shared_ptr<NodeCore> core, std::string device,
                                 std::vector<udp::endpoint> addrs, bool is_door);

// Whether the peer table lists `device`.
bool is_listed(NodeCore& core, const std::string& device);

}  // namespace call::node
