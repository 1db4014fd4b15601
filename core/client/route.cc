/*
 * Sorts an address into overlay, LAN or public by fixed prefix tests. The tests run on its IPv4
 * form, or on its raw IPv6 bytes when it has no IPv4 form.
 */
#include "core/client/route.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace client {
namespace {

bool in_v4(const boost::asio::ip::address_v4& ip, std::uint32_t net, int bits) {
  // A shift by 32 on a 32-bit value is undefined, so /0 is handled apart. For bits 10 the mask
  // keeps the top 10 bits, 0xFFC00000. net must have no bits set below the prefix, or nothing
  // matches.
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (ip.to_uint() & mask) == net;
}

bool is_overlay_v4(const boost::asio::ip::address_v4& ip) { return in_v4(ip, 0x64400000, 10); }

bool is_lan_v4(const boost::asio::ip::address_v4& ip) {
  return in_v4(ip, 0x0A000000, 8) || in_v4(ip, 0x7F000000, 8) || in_v4(ip, 0xA9FE0000, 16) ||
         in_v4(ip, 0xAC100000, 12) || in_v4(ip, 0xC0A80000, 16);
}

bool is_lan_v6(const boost::asio::ip::address_v6& ip) {
  const auto b = ip.to_bytes();
  // fc00::/7 is tested on the top seven bits of byte 0, and fe80::/10 on byte 0 plus the top two
  // bits of byte 1.
  return (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

// The IPv4 address an address stands for: itself, or the IPv4 part of a mapped IPv6 address.
std::optional<boost::asio::ip::address_v4> as_v4(const boost::asio::ip::address& ip) {
  if (ip.is_v4()) return ip.to_v4();
  if (ip.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  }
  return std::nullopt;
}

}  // namespace

AnchorRoute route_class(const boost::asio::ip::address& ip) {
  if (auto v4 = as_v4(ip)) {
    if (is_overlay_v4(*v4)) return AnchorRoute::tailscale;
    return is_lan_v4(*v4) ? AnchorRoute::lan : AnchorRoute::public_;
  }
  const auto b = ip.to_v6().to_bytes();
  static constexpr std::array<std::uint8_t, 6> kOverlay{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
  // Compares only the first six bytes, the /48 prefix the header names.
  if (std::equal(kOverlay.begin(), kOverlay.end(), b.begin())) return AnchorRoute::tailscale;
  return is_lan_v6(ip.to_v6()) ? AnchorRoute::lan : AnchorRoute::public_;
}

bool is_local_ip(const boost::asio::ip::address& ip) {
  if (auto v4 = as_v4(ip)) return is_lan_v4(*v4) || is_overlay_v4(*v4);
  return is_lan_v6(ip.to_v6());
}

}  // namespace client
