// The route class of an anchor address: how it is reached, which decides the preferred
// connection (lower is better) and whether a better route is worth looking for. Pure.
#pragma once

#include <boost/asio/ip/address.hpp>

#include "core/client/client.h"

namespace client {

// 100.64.0.0/10 and fd7a:115c:a1e0::/48 are the overlay network; then the private, loopback
// and link-local ranges; everything else is public. A mapped IPv6 address counts as its IPv4.
AnchorRoute route_class(const boost::asio::ip::address& ip);
// Private, loopback and link-local IPv4, 100.64.0.0/10, fc00::/7 and fe80::/10 (::1 is not).
bool is_local_ip(const boost::asio::ip::address& ip);

}  // namespace client
