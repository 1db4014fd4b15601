// mux::Mux: one UDP socket shared by QUIC, STUN answers and channels relayed through a relay.
// QUIC sees it as its DatagramSocket. Relayed channels appear as synthetic addresses in
// 240.0.0.0/4, port 443: what QUIC sends there goes to the channel's RelaySender, what the
// relay delivers for the channel comes back from that address. A received datagram reaches
// QUIC only when the first byte of each of its segments has bit 0x40 set; the others go to the
// non-QUIC sink (STUN answers) or are dropped.
// Thread-safe: one mutex over the tables and the queue, never held while waiting.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "net/mux/relay_queue.h"
#include "net/quic/datagram_socket.h"
#include "net/quic/udp_socket.h"
#include "net/stun/probe.h"

namespace mux {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kIncomingQueueMax = 8192;
inline constexpr unsigned short kRelayPort = 443;
inline constexpr std::string_view kErrForbiddenDestination = "destino no permitido";

// 240.0.0.0/4 but 255.255.255.255, or the IPv4-mapped form of such an address.
bool is_synthetic(const udp::endpoint& e);
// 255.255.255.255, 0.0.0.0 or 224.0.0.0/4, or the IPv4-mapped form of one: destinations a
// peer's announced candidates may name but that would reach the local broadcast or multicast
// groups. Neither path of the Mux sends to them (and no socket of it sets SO_BROADCAST).
bool is_forbidden_destination(const udp::endpoint& e);
// True when the first byte of every segment (stride 0: the whole datagram) has bit 0x40 set.
bool is_quic(std::span<const std::uint8_t> datagram, std::size_t stride);

class Mux final : public quic::DatagramSocket, public std::enable_shared_from_this<Mux> {
 public:
  // The I/O error of binding.
  static base::Result<std::shared_ptr<Mux>> bind(asio::any_io_executor ex,
                                                 const udp::endpoint& local);
  ~Mux() override;

  asio::any_io_executor get_executor() const { return ex_; }

  // The synthetic address of `channel`; a known channel keeps its address and last-used time
  // and `sender` is dropped.
  udp::endpoint relay_addr(std::uint64_t channel, RelaySender sender);
  // A datagram of `channel` from the relay; wakes the receiver even when it is dropped.
  void deliver(std::uint64_t channel, std::span<const std::uint8_t> bytes);
  void remove_relay_addr(const udp::endpoint& addr);
  // Removes the routes idle strictly longer than `max_idle`; the number removed.
  std::size_t expire_idle(Clock::duration max_idle);
  std::size_t expire_idle(Clock::duration max_idle, Clock::time_point now);

  // Receives, under the mutex, each non-QUIC segment of a received datagram (STUN answers).
  using NonQuicSink = std::function<void(std::span<const std::uint8_t>, const udp::endpoint&)>;
  void set_non_quic_sink(NonQuicSink sink);

  // DatagramSocket. A forbidden destination fails "destino no permitido", nothing sent.
  base::Result<bool> try_send(const quic::Transmit& t) override;
  asio::awaitable<base::Result<void>> wait_writable() override;
  asio::awaitable<base::Result<std::size_t>> recv_batch(
      std::span<const std::span<std::uint8_t>> bufs, std::span<quic::RecvMeta> meta) override;
  udp::endpoint local_endpoint() const override;
  std::size_t max_transmit_segments() const override;
  bool may_fragment() const override;
  void abandon() override;

  // STUN through the real socket: the mapped address `server` reports, or "STUN sin respuesta"
  // after 1.5 s, "STUN cancelado", or the socket's error. Answers are matched in recv_batch.
  asio::awaitable<base::Result<udp::endpoint>> stun(udp::endpoint server);
  // What probes of this Mux run on (internet::probe_stun).
  stun::Port& stun_port();

  // The real socket, bypassing the relay routes (STUN probes, punching).
  quic::UdpSocket& inner() { return *inner_; }
  // Received datagrams that failed the QUIC test (for tests).
  std::uint64_t non_quic_count() const;
  std::size_t route_count() const;
  std::size_t queued_count() const;
  // Tests only: where the address counter stands (to reach its wrap).
  void set_counter_for_test(std::uint32_t value);

 private:
  struct Route {
    std::uint64_t channel = 0;
    RelaySender sender;
    Clock::time_point last_used;
  };
  struct EndpointHash {
    std::size_t operator()(const udp::endpoint& e) const;
  };
  struct Queued {
    udp::endpoint source;
    base::Bytes bytes;
  };

  Mux(asio::any_io_executor ex, std::shared_ptr<quic::UdpSocket> inner);
  std::size_t take_queued_locked(std::span<const std::span<std::uint8_t>> bufs,
                                 std::span<quic::RecvMeta> meta);
  std::size_t sort_received_locked(std::span<const std::span<std::uint8_t>> bufs,
                                   std::span<quic::RecvMeta> meta, std::size_t n);
  void remove_locked(const udp::endpoint& addr);

  asio::any_io_executor ex_;
  std::shared_ptr<quic::UdpSocket> inner_;
  mutable std::mutex mu_;
  std::deque<Queued> incoming_;
  std::unordered_map<udp::endpoint, Route, EndpointHash> routes_;
  std::unordered_map<std::uint64_t, udp::endpoint> channels_;
  std::uint32_t counter_ = 0;
  std::uint64_t non_quic_ = 0;
  NonQuicSink sink_;
  struct Waker;
  std::shared_ptr<Waker> waker_;
  // STUN transactions waiting for an answer, under mu_ (mux_stun.cc).
  friend class StunPort;
  stun::PendingTable pending_;
  std::unique_ptr<stun::Port> stun_port_;
};

// Sends one datagram on the Mux's real socket, never through a relay route; waits while the
// socket would block. "destino no permitido" for a forbidden destination, else the socket's
// I/O error.
asio::awaitable<base::Result<void>> send_to(Mux& mux, std::span<const std::uint8_t> bytes,
                                            const udp::endpoint& dest);

}  // namespace mux
