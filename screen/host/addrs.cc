/*
 * Reads the host's IPv4 interfaces with getifaddrs and drops containers and virtual machines by
 * name prefix. It then does two jobs: it ranks the remaining addresses by class into the capped
 * list a listener announces, and it guesses a route to a peer by comparing the peer's announced
 * addresses with the local networks. The _from functions take the interface list as data, and
 * local_addrs and route_class feed them a fresh enumeration on each call. The only outside input
 * besides the interfaces is the loopback environment flag, which is read through a callback.
 */
#include "screen/host/addrs.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>

namespace screen::host {
namespace {

// Matched with a case-sensitive starts_with, so "Docker0" is not virtual, while "kube-ipvs0" and
// "br-1234" are.
constexpr std::array<std::string_view, 12> kVirtualPrefixes = {
    "docker", "podman", "veth", "virbr", "br-", "cni",
    "vmnet", "vboxnet", "lxc", "waydroid", "flannel", "kube"};

// The values are sort keys for local_addrs_from: a lower value is announced earlier, so loopback
// comes last.
enum Class { kPrivate = 0, kShared = 1, kOther = 2, kLoopback = 3 };

std::array<unsigned char, 4> octets(const address_v4& a) { return a.to_bytes(); }

bool is_private(const address_v4& a) {
  const auto o = octets(a);
  return o[0] == 10 || (o[0] == 172 && o[1] >= 16 && o[1] <= 31) || (o[0] == 192 && o[1] == 168);
}

bool is_shared(const address_v4& a) {
  const auto o = octets(a);
  return o[0] == 100 && o[1] >= 64 && o[1] <= 127;
}

bool is_loopback(const address_v4& a) { return octets(a)[0] == 127; }

bool never_announced(const address_v4& a) {
  const auto o = octets(a);
  return (o[0] == 169 && o[1] == 254) || a.is_unspecified() || a == address_v4::broadcast() ||
         a.is_multicast();
}

bool loopback_flag() {
  // This is read anew at each call; only the exact text "1" turns it on, so "01", " 1" and "true"
  // do not.
  const char* v = std::getenv("VOKRA_SCREEN_LOOPBACK");
  return v != nullptr && std::string_view(v) == "1";
}

// IPv6 endpoints give nullopt, so route_class_from skips them.
std::optional<address_v4> v4_of(const udp::endpoint& e) {
  const auto& a = e.address();
  if (a.is_v4()) return a.to_v4();
  return std::nullopt;
}

}  // namespace

std::vector<InterfaceAddr> interface_addrs() {
  std::vector<InterfaceAddr> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // Entries with no address and non-IPv4 families are skipped.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    const auto* m = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
    out.push_back({i->ifa_name ? i->ifa_name : "", address_v4(ntohl(a->sin_addr.s_addr)),
                   address_v4(m ? ntohl(m->sin_addr.s_addr) : 0)});
  }
  ::freeifaddrs(list);
  // The list is freed after every entry has been copied out, so nothing points into it afterwards.
  return out;
}

bool is_virtual_interface(std::string_view name) {
  return std::any_of(kVirtualPrefixes.begin(), kVirtualPrefixes.end(),
                     [&](std::string_view p) { return name.starts_with(p); });
}

std::vector<udp::endpoint> local_addrs_from(const std::vector<InterfaceAddr>& interfaces,
                                            std::uint16_t port,
                                            const std::function<bool()>& loopback) {
  std::vector<std::pair<Class, udp::endpoint>> found;
  for (const auto& i : interfaces) {
    if (is_virtual_interface(i.name)) continue;
    Class c;
    if (is_loopback(i.addr)) {
      // The callback is called again for each loopback address met, never cached, and never for
      // other classes.
      if (!loopback()) continue;
      c = kLoopback;
    } else if (never_announced(i.addr)) {
      continue;
    } else if (is_private(i.addr)) {
      c = kPrivate;
    } else if (is_shared(i.addr)) {
      c = kShared;
    } else {
      c = kOther;
    }
    const udp::endpoint e(i.addr, port);
    // The first interface carrying an address wins, and later duplicates are dropped.
    if (std::any_of(found.begin(), found.end(), [&](const auto& f) { return f.second == e; })) continue;
    found.emplace_back(c, e);
  }
  // A stable sort keeps the discovery order within each class.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<udp::endpoint> out;
  for (const auto& f : found) {
    // The cap is applied after sorting, so with ten 10.x addresses only the first eight are kept,
    // and a public address found first still gives way to private ones.
    if (out.size() == kMaxLocalAddrs) break;
    out.push_back(f.second);
  }
  return out;
}

std::vector<udp::endpoint> local_addrs(std::uint16_t port) {
  return local_addrs_from(interface_addrs(), port, loopback_flag);
}

std::string_view route_kind_text(RouteKind kind) {
  switch (kind) {
    case RouteKind::lan: return "lan";
    case RouteKind::tailscale: return "tailscale";
    case RouteKind::loopback: return "loopback";
    case RouteKind::maybe: return "maybe";
    case RouteKind::needs_relay: return "needs_relay";
  }
  // Reached only for a value outside the enumerators.
  return "needs_relay";
}

RouteKind route_class_from(const std::vector<InterfaceAddr>& interfaces,
                           const std::vector<udp::endpoint>& addrs) {
  std::vector<InterfaceAddr> nets;
  for (const auto& i : interfaces) {
    if (!is_virtual_interface(i.name)) nets.push_back(i);
  }
  const bool have_shared =
      std::any_of(nets.begin(), nets.end(), [](const auto& n) { return is_shared(n.addr); });
  const bool have_loopback =
      std::any_of(nets.begin(), nets.end(), [](const auto& n) { return is_loopback(n.addr); });
  RouteKind result = RouteKind::needs_relay;
  for (const auto& e : addrs) {
    const auto a = v4_of(e);
    if (!a) continue;
    if (is_private(*a)) {
      const auto bits = a->to_uint();
      for (const auto& n : nets) {
        const auto mask = n.mask.to_uint();
        if (is_private(n.addr) && (bits & mask) == (n.addr.to_uint() & mask)) return RouteKind::lan;
      }
    } else if (is_shared(*a)) {
      // Any non-virtual local 100.64/10 address is enough; no subnet is compared. This overrides
      // an earlier loopback or maybe.
      if (have_shared) result = RouteKind::tailscale;
    } else if (is_loopback(*a)) {
      // Loopback never replaces tailscale or maybe, so loopback followed by a public address stays
      // loopback, and a public address followed by loopback stays maybe.
      if (have_loopback && result == RouteKind::needs_relay) result = RouteKind::loopback;
    } else if (never_announced(*a)) {
      // link-local, unspecified, broadcast, multicast: no route at all
    } else if (result == RouteKind::needs_relay) {
      // A public address gives only maybe, and only while nothing better has been set.
      result = RouteKind::maybe;
    }
  }
  return result;
}

RouteKind route_class(const std::vector<udp::endpoint>& addrs) {
  return route_class_from(interface_addrs(), addrs);
}

}  // namespace screen::host
