// The datagram socket a QUIC endpoint runs over: a plain UDP socket (quic::UdpSocket) or the
// multiplexer that shares one with STUN and relayed channels (mux::Mux).
// The endpoint calls try_send from whichever thread flushes a connection, and runs one
// recv_batch at a time; implementations are thread-safe for that use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/result.h"

namespace quic {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// One send: `bytes` is one datagram, or with a segment size several datagrams of that size
// (the last may be shorter) to the same destination. `source` picks the address it leaves from
// on a socket bound to a wildcard address (none: the kernel's route choice); a peer only
// recognises replies from the address it sent to.
struct Transmit {
  udp::endpoint dest;
  std::span<const std::uint8_t> bytes;
  std::optional<std::size_t> segment_size;
  std::optional<asio::ip::address> source;
};

// What recv_batch filled in for one buffer: `len` bytes from `source`, made of segments of
// `stride` bytes (stride == len for a single datagram). `local` is the address it was sent to,
// where the socket can tell (a wildcard bind); none otherwise.
struct RecvMeta {
  udp::endpoint source;
  std::size_t len = 0;
  std::size_t stride = 0;
  std::optional<asio::ip::address> local;
};

class DatagramSocket {
 public:
  virtual ~DatagramSocket() = default;

  // Never blocks: true once sent (or dropped on purpose), false when the socket would block;
  // other failures are the socket's error.
  virtual base::Result<bool> try_send(const Transmit& t) = 0;
  // Completes when try_send may succeed again.
  virtual asio::awaitable<base::Result<void>> wait_writable() = 0;
  // Waits for at least one datagram and fills up to min(bufs, meta) of them; honours
  // per-operation cancellation (kind cancelled).
  virtual asio::awaitable<base::Result<std::size_t>> recv_batch(
      std::span<const std::span<std::uint8_t>> bufs, std::span<RecvMeta> meta) = 0;

  virtual udp::endpoint local_endpoint() const = 0;
  // Datagrams one Transmit may carry, and one receive buffer may hold.
  virtual std::size_t max_transmit_segments() const { return 1; }
  virtual std::size_t max_receive_segments() const { return 1; }
  // Whether the kernel may fragment what we send (no DF bit): path MTU probing is pointless then.
  virtual bool may_fragment() const { return false; }
  // The event loop is being destroyed: waits parked in the socket's own structures, which the
  // loop's queues never see, complete now as cancelled. Waits on the loop itself need nothing.
  virtual void abandon() {}
};

}  // namespace quic
