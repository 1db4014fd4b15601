// quic::UdpSocket: a DatagramSocket over one real UDP socket. An IPv6 bind is made dual-stack
// where the system allows it. Datagrams go out with the DF bit set, in one sendmsg per
// Transmit (UDP_SEGMENT when the kernel has it), and come in with recvmmsg. Where the kernel
// refuses either, the socket falls back for good to one datagram per call; tests force that with
// VOKRA_TEST_UDP_FALLBACK=1 (read only in builds with the test hooks). On a wildcard bind
// every received datagram carries the address it was sent to, and a Transmit's source is
// honoured, so that a host with several addresses answers from the one it was reached on.
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "net/quic/datagram_socket.h"

struct msghdr;
struct sockaddr_storage;

namespace quic {

class UdpSocket final : public DatagramSocket {
 public:
  // The I/O error of creating or binding the socket.
  static base::Result<std::shared_ptr<UdpSocket>> bind(asio::any_io_executor ex,
                                                       const udp::endpoint& local);
  ~UdpSocket() override;

  base::Result<bool> try_send(const Transmit& t) override;
  asio::awaitable<base::Result<void>> wait_writable() override;
  asio::awaitable<base::Result<std::size_t>> recv_batch(std::span<const std::span<std::uint8_t>> bufs,
                                                        std::span<RecvMeta> meta) override;
  udp::endpoint local_endpoint() const override;
  std::size_t max_transmit_segments() const override;
  bool may_fragment() const override { return false; }

  // Non-blocking receive of what is queued now: 0 when nothing is (no waiting).
  base::Result<std::size_t> try_recv(std::span<const std::span<std::uint8_t>> bufs,
                                     std::span<RecvMeta> meta);
  // Waits until the socket is readable; per-operation cancellation gives kind cancelled.
  asio::awaitable<base::Result<void>> wait_readable();

 private:
  explicit UdpSocket(udp::socket s);
  udp::socket socket_;
  bool v6_ = false;
  int send_one(msghdr& msg);  // 0 or the errno
  base::Result<bool> send_segments(const Transmit& t, msghdr& msg);
  base::Result<std::size_t> recv_one(std::span<const std::span<std::uint8_t>> bufs,
                                     std::span<RecvMeta> meta);
  void fill_meta(RecvMeta& m, const sockaddr_storage& addr, msghdr& hdr, std::size_t len) const;

  // Cleared when the kernel refuses segmented sends or batched receives; read from any thread.
  std::atomic<std::size_t> gso_segments_ = 1;
  std::atomic<bool> mmsg_ = true;
  bool pktinfo_ = false;  // wildcard bind: destination addresses in, source addresses out
};

}  // namespace quic
