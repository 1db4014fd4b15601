// STUN Binding messages (RFC 5389, the Binding method only): the 20-byte request this system
// sends and the decoder of success responses, which gives the transaction id and the mapped
// address. Nothing else of STUN is read; a datagram that is not a usable success response
// decodes to nothing. Pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/ip/udp.hpp>

namespace stun {

using TxId = std::array<std::uint8_t, 12>;
using Endpoint = boost::asio::ip::udp::endpoint;

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;

struct Request {
  TxId id{};
  std::array<std::uint8_t, kHeaderSize> bytes{};
};

struct Answer {
  TxId id{};
  Endpoint mapped;
};

// A fresh transaction id from the system's secure random source, and the request carrying it:
// type 0x0001, length 0, the magic cookie, the id; no attributes.
Request binding_request();

// A Binding Success Response (0x0101): XOR-MAPPED-ADDRESS wins at once, else the last
// MAPPED-ADDRESS. A mapped address of an unknown family, or an IPv6 one too short, voids the
// whole datagram.
std::optional<Answer> decode(std::span<const std::uint8_t> datagram);

}  // namespace stun
