// A peer's announced candidates as the addresses worth trying directly, and the punch
// datagrams that open the address translators towards them.
//
// A punch datagram is 0x22 and the relay's nonce, big-endian: bit 0x40 of its first byte is
// clear, so a receiving Mux never hands it to QUIC, and it is no STUN message either.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "net/mux/mux.h"
#include "net/proto/relay_msg.h"

namespace screen::relay {

namespace asio = boost::asio;
using udp = asio::ip::udp;

inline constexpr std::size_t kMaxEachList = 8;
inline constexpr std::uint8_t kPunchByte = 0x22;
inline constexpr auto kPunchInterval = std::chrono::milliseconds(100);

// The first 8 srflx then the first 8 local texts, read as IPv4 socket addresses; port 0,
// 0.0.0.0, 127/8 and 240/4 (the Mux's synthetic range) left out, 255.255.255.255 kept (the
// Mux refuses to send there); each address once, in that order.
std::vector<udp::endpoint> peer_candidates(const proto::Cands& cands);

std::array<std::uint8_t, 9> punch_datagram(std::uint64_t nonce);

// Sends the punch datagram to every address, a whole pass in list order, then waits 100 ms,
// until `duration` is over; failed sends are ignored. An empty list returns at once. Aborting
// the task stops it before its next datagram.
asio::awaitable<void> punch(std::vector<udp::endpoint> addrs, std::chrono::milliseconds duration,
                            std::shared_ptr<mux::Mux> mux, std::uint64_t nonce);

// Two lower-case hex digits a byte, high half first.
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace screen::relay
