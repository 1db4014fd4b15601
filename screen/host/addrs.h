// The addresses a listener announces to its peers, and a first guess of the route to a peer
// from the addresses it announced.
//
// Interfaces of containers and virtual machines (names starting "docker", "veth", "br-"...)
// count for neither. Loopback addresses are announced only when VOKRA_SCREEN_LOOPBACK is
// exactly "1" (read at each one met), so that two peers on one machine find each other in tests.
// Each call enumerates the interfaces anew; no shared state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

namespace screen::host {

using udp = boost::asio::ip::udp;
using address_v4 = boost::asio::ip::address_v4;

inline constexpr std::size_t kMaxLocalAddrs = 8;

struct InterfaceAddr {
  std::string name;
  address_v4 addr;
  address_v4 mask;
  bool operator==(const InterfaceAddr&) const = default;
};

// The IPv4 interface addresses in the system's order; empty when the enumeration fails.
std::vector<InterfaceAddr> interface_addrs();

bool is_virtual_interface(std::string_view name);

// At most 8 addresses with `port`: private first, then 100.64.0.0/10, then the others, then
// loopback (when `loopback()` says so); discovery order within a class; each address once.
// Link-local, unspecified, broadcast and multicast addresses are never announced.
std::vector<udp::endpoint> local_addrs_from(const std::vector<InterfaceAddr>& interfaces,
                                            std::uint16_t port,
                                            const std::function<bool()>& loopback);
std::vector<udp::endpoint> local_addrs(std::uint16_t port);

enum class RouteKind { lan, tailscale, loopback, maybe, needs_relay };
std::string_view route_kind_text(RouteKind kind);

// lan as soon as a private address lies on a local private network; tailscale for a
// 100.64.0.0/10 address when we have one too, over anything else; loopback and maybe only
// while nothing better was found; IPv6 addresses are skipped.
RouteKind route_class_from(const std::vector<InterfaceAddr>& interfaces,
                           const std::vector<udp::endpoint>& addrs);
RouteKind route_class(const std::vector<udp::endpoint>& addrs);

}  // namespace screen::host
