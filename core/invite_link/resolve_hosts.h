// The socket addresses of an invitation's anchor addresses, for the pairing's candidate race.
#pragma once

#include <chrono>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/invite_link/invite_link.h"

namespace invite_link {

inline constexpr std::chrono::seconds kLookupLimit{3};

// In the order of `a`: an IPv4 or bracketed IPv6 socket address as it is; any other text is
// looked up as host and port (IPv4 answers only, in the resolver's order), one after the other,
// each within kLookupLimit. Texts without a port, failed or late look-ups add nothing;
// repeated addresses are kept once, at their first place. Never fails.
boost::asio::awaitable<std::vector<boost::asio::ip::udp::endpoint>> resolve_hosts(
    const InviteLink& link);

}  // namespace invite_link
