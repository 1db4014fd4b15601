// The UDP socket's batched paths (segmented sends, several datagrams per receive) and the
// fallback it takes where the kernel refuses them, forced here through VOKRA_TEST_UDP_FALLBACK:
// both deliver the same datagrams, in order.
#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "net/quic/testing.h"
#include "net/quic/udp_socket.h"

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

const udp::endpoint kLoopback{asio::ip::make_address("127.0.0.1"), 0};

class UdpSocketPaths : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) ::setenv("VOKRA_TEST_UDP_FALLBACK", "1", 1);
  }
  void TearDown() override { ::unsetenv("VOKRA_TEST_UDP_FALLBACK"); }
  bool fallback() const { return GetParam(); }
};

TEST_P(UdpSocketPaths, SegmentedSendArrivesAsSeparateDatagrams) {
  asio::io_context io;
  auto sock = quic::UdpSocket::bind(io.get_executor(), kLoopback);
  ASSERT_TRUE(sock) << sock.error().display();
  if (fallback()) { EXPECT_EQ((*sock)->max_transmit_segments(), 1u); }
  udp::socket peer(io, kLoopback);
  // 3 whole segments and a shorter last one, each with its own first byte.
  std::vector<std::uint8_t> bytes(3 * 1200 + 500);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i / 1200);
  auto sent = (*sock)->try_send(quic::Transmit{peer.local_endpoint(), bytes, 1200, std::nullopt});
  ASSERT_TRUE(sent && *sent) << (sent ? "would block" : sent.error().display());
  std::vector<std::uint8_t> buf(2048);
  for (std::size_t i = 0; i < 4; ++i) {
    udp::endpoint from;
    const std::size_t len = peer.receive_from(asio::buffer(buf), from);
    EXPECT_EQ(len, i < 3 ? 1200u : 500u) << "datagram " << i;
    EXPECT_EQ(buf[0], i) << "datagram " << i;
    EXPECT_EQ(from, (*sock)->local_endpoint());
  }
}

TEST_P(UdpSocketPaths, ReceivesQueuedDatagramsInOrder) {
  asio::io_context io;
  auto sock = quic::UdpSocket::bind(io.get_executor(), kLoopback);
  ASSERT_TRUE(sock) << sock.error().display();
  udp::socket peer(io, kLoopback);
  constexpr std::size_t kCount = 5;
  for (std::uint8_t i = 0; i < kCount; ++i) {
    const std::vector<std::uint8_t> d(1 + i, i);
    peer.send_to(asio::buffer(d), (*sock)->local_endpoint());
  }
  std::vector<std::vector<std::uint8_t>> storage(8, std::vector<std::uint8_t>(64));
  std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<quic::RecvMeta> meta(8);
  std::size_t got = 0, calls = 0;
  quic::testing::run_body(io, [&]() -> asio::awaitable<void> {
    while (got < kCount) {
      auto n = co_await (*sock)->recv_batch(bufs, meta);
      EXPECT_TRUE(n) << n.error().display();
      if (!n) co_return;
      ++calls;
      for (std::size_t i = 0; i < *n; ++i, ++got) {
        EXPECT_EQ(meta[i].len, 1 + got);
        EXPECT_EQ(meta[i].stride, meta[i].len);
        EXPECT_EQ(storage[i][0], got);
        EXPECT_EQ(meta[i].source, peer.local_endpoint());
      }
    }
  });
  EXPECT_EQ(got, kCount);
  // All five were queued before the first call: one call takes them, unless forced one by one.
  EXPECT_EQ(calls, fallback() ? kCount : 1u);
}

#ifdef VOKRA_TEST_HOOKS
INSTANTIATE_TEST_SUITE_P(Paths, UdpSocketPaths, ::testing::Bool(),
#else  // the switch is read only in builds with the test hooks
INSTANTIATE_TEST_SUITE_P(Paths, UdpSocketPaths, ::testing::Values(false),
#endif
                         [](const auto& info) { return info.param ? "Fallback" : "Batched"; });

}  // namespace
