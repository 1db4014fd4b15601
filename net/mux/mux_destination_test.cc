// Destinations the Mux refuses, checked inside a network namespace of the test's own where
// multicast runs over loopback: a peer's candidates may name the broadcast address or a
// multicast group, and neither path of the Mux may send there.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/mux/mux.h"

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

udp::endpoint at(const char* addr, unsigned short port) { return {asio::ip::make_address(addr), port}; }

// A socket in group 224.0.0.1 on loopback; counts what arrives within `wait`.
struct GroupListener {
  explicit GroupListener(asio::io_context& io) : sock(io) {
    sock.open(udp::v4());
    sock.set_option(udp::socket::reuse_address(true));
    sock.bind(at("0.0.0.0", 0));
    sock.set_option(asio::ip::multicast::join_group(asio::ip::make_address_v4("224.0.0.1"),
                                                    asio::ip::make_address_v4("127.0.0.1")));
    sock.non_blocking(true);
  }
  int received_within(std::chrono::milliseconds wait) {
    int n = 0;
    const auto end = std::chrono::steady_clock::now() + wait;
    std::uint8_t buf[64];
    while (std::chrono::steady_clock::now() < end) {
      udp::endpoint from;
      boost::system::error_code ec;
      sock.receive_from(asio::buffer(buf), from, 0, ec);
      if (!ec) ++n;
      else std::this_thread::sleep_for(10ms);
    }
    return n;
  }
  unsigned short port() const { return sock.local_endpoint().port(); }
  udp::socket sock;
};

TEST(MuxDestinationTest, BroadcastAndMulticastAreRefusedAndNothingLeaves) {
  asio::io_context io;
  GroupListener group(io);
  const std::uint8_t bytes[9] = {0x22, 1, 2, 3, 4, 5, 6, 7, 8};

  // The lab itself delivers to the group: a plain socket's datagram arrives.
  udp::socket plain(io, at("127.0.0.1", 0));
  plain.set_option(asio::ip::multicast::outbound_interface(asio::ip::make_address_v4("127.0.0.1")));
  plain.send_to(asio::buffer(bytes), at("224.0.0.1", group.port()));
  ASSERT_EQ(group.received_within(300ms), 1);

  auto m = *mux::Mux::bind(io.get_executor(), at("127.0.0.1", 0));
  std::vector<base::Result<void>> sent;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (const char* dest : {"224.0.0.1", "255.255.255.255", "0.0.0.0", "239.1.2.3"}) {
      sent.push_back(co_await mux::send_to(*m, bytes, at(dest, group.port())));
    }
  }, asio::detached);
  io.run_for(2s);
  ASSERT_EQ(sent.size(), 4u);
  for (const auto& r : sent) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), mux::kErrForbiddenDestination);
  }
  // The QUIC path refuses alike.
  for (const char* dest : {"224.0.0.1", "::ffff:224.0.0.1", "255.255.255.255"}) {
    auto r = m->try_send(quic::Transmit{at(dest, group.port()), bytes, std::nullopt, std::nullopt});
    ASSERT_FALSE(r) << dest;
    EXPECT_EQ(r.error().message(), mux::kErrForbiddenDestination);
  }
  EXPECT_EQ(group.received_within(300ms), 0);
}

}  // namespace
