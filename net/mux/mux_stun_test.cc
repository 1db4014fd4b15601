// STUN through a Mux on loopback: a real UDP peer answers with an encoder of this test's own;
// the answer fills the probe, never reaches the QUIC side of the receive path, and a QUIC-looking
// datagram from the same peer still does.
#include <gtest/gtest.h>

#include <array>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "net/mux/mux.h"

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// Answers every Binding Request with XOR-MAPPED-ADDRESS 203.0.113.5:40000, then sends one
// datagram whose first byte has bit 0x40 set.
void serve_once(udp::socket& s) {
  std::array<std::uint8_t, 64> req{};
  udp::endpoint from;
  const std::size_t n = s.receive_from(asio::buffer(req), from);
  ASSERT_EQ(n, 20u);
  std::array<std::uint8_t, 32> res{0x01, 0x01, 0x00, 0x0c};
  std::copy(req.begin() + 4, req.begin() + 20, res.begin() + 4);
  const std::uint8_t attr[12] = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01,
                                 static_cast<std::uint8_t>((40000 >> 8) ^ 0x21),
                                 static_cast<std::uint8_t>((40000 & 0xff) ^ 0x12),
                                 203 ^ 0x21, 0 ^ 0x12, 113 ^ 0xA4, 5 ^ 0x42};
  std::copy(attr, attr + 12, res.begin() + 20);
  s.send_to(asio::buffer(res), from);
  const std::uint8_t quic_like[8] = {0x40, 1, 2, 3, 4, 5, 6, 7};
  s.send_to(asio::buffer(quic_like), from);
}

TEST(MuxStunTest, AnswerGoesToTheProbeAndQuicTrafficStillPasses) {
  asio::io_context io;
  auto m = mux::Mux::bind(io.get_executor(), udp::endpoint(asio::ip::address_v4::loopback(), 0));
  ASSERT_TRUE(m);
  auto mux = *m;
  udp::socket server(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::thread peer([&] { serve_once(server); });

  std::size_t quic_datagrams = 0;
  std::size_t first_len = 0;
  // The receive loop QUIC would run: only what passes the QUIC test comes out of it.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    std::array<std::uint8_t, 2048> buf{};
    std::array<std::span<std::uint8_t>, 1> bufs{std::span<std::uint8_t>(buf)};
    std::array<quic::RecvMeta, 1> meta{};
    auto n = co_await mux->recv_batch(bufs, meta);
    if (n) {
      quic_datagrams += *n;
      first_len = meta[0].len;
    }
  }, asio::detached);

  auto result = asio::co_spawn(io, mux->stun(server.local_endpoint()), asio::use_future);
  io.run_for(std::chrono::seconds(3));
  peer.join();
  auto mapped = result.get();
  ASSERT_TRUE(mapped) << mapped.error().display();
  EXPECT_EQ(mapped->address().to_string(), "203.0.113.5");
  EXPECT_EQ(mapped->port(), 40000);
  EXPECT_EQ(mux->non_quic_count(), 1u);
  EXPECT_EQ(quic_datagrams, 1u);
  EXPECT_EQ(first_len, 8u);
}

}  // namespace
