// The anchor protocol's byte streams over a real QUIC stream on 127.0.0.1.
#include "core/wire/quic_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/identity/generate.h"
#include "net/quic/udp_socket.h"
#include "net/transport/transport.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Connects a client and a server endpoint on loopback ports the system chooses. It sends 3 MiB
// over one bidirectional stream and expects the data intact and then the end. On a second stream
// it expects a read with no data to lose against a timer, and the peer's reset code to fail the
// next read.
TEST(WireStreamTest, FramesCrossAndEndsAndResetsAreSeen) {
  asio::io_context io;
  auto server_id = std::move(identity::generate_identity_pkcs8()->network);
  auto client_id = std::move(identity::generate_identity_pkcs8()->network);
  bool done = false;
  // done is set only at the coroutine's last step, so any await that never completes leaves it
  // false once run_for's 30 seconds are up.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto scfg = transport::server_config(server_id, "vokra/1", {}, {6s}, {32, 65536, 1 << 20});
    auto sock = quic::UdpSocket::bind(ex, {asio::ip::make_address("127.0.0.1"), 0});
    auto srv = quic::Endpoint::create(ex, *sock, *scfg);
    auto cli = transport::client_endpoint(ex, client_id, {asio::ip::make_address("127.0.0.1"), 0},
                                          "vokra/1", {}, {6s});
    std::shared_ptr<quic::Connection> accepted;
    // Stores the accepted server-side connection; the main coroutine polls for it every 10 ms
    // below.
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      auto in = co_await srv->accept();
      auto c = co_await in->accept();
      accepted = *c;
    }, asio::detached);
    auto c = co_await transport::connect(**cli, srv->local_endpoint());
    EXPECT_TRUE(c);
    auto s = co_await c->connection->open_bi();
    wire::QuicSendStream out(std::move(s->send));
    std::vector<std::byte> frame(3 << 20);
    // Each byte depends on its position modulo 256, so a lost or misplaced byte shows in the
    // comparison unless it shifted by a multiple of 256.
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = std::byte(i * 13);
    EXPECT_TRUE(co_await out.write_all(frame));
    EXPECT_TRUE(co_await out.finish());
    while (!accepted) {
      asio::steady_timer t(ex, 10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    auto in = co_await accepted->accept_bi();
    wire::QuicRecvStream reader(std::move(in->recv));
    // The buffer holds ten bytes more than were sent, so read_exact stops at the end of the stream
    // and reports 3,145,728.
    std::vector<std::byte> got(frame.size() + 10);
    auto n = co_await reader.read_exact(got);
    EXPECT_TRUE(n);
    EXPECT_EQ(*n, frame.size());
    got.resize(frame.size());
    EXPECT_EQ(got, frame);
    std::byte one[1];
    auto end = co_await reader.read_some(one);
    EXPECT_TRUE(end && *end == 0);
    // A read cancelled by a timer is of kind cancelled; a reset reaches the reader.
    accepted->raise_limits(4, 0, 1 << 20);
    asio::steady_timer settle(ex, 50ms);
    co_await settle.async_wait(asio::use_awaitable);
    auto s2 = co_await c->connection->open_bi();
    EXPECT_TRUE(s2);
    wire::QuicSendStream out2(std::move(s2->send));
    EXPECT_TRUE(co_await out2.write_all(std::vector<std::byte>(5)));
    auto in2 = co_await accepted->accept_bi();
    wire::QuicRecvStream reader2(std::move(in2->recv));
    std::byte five[5];
    EXPECT_TRUE(co_await reader2.read_exact(five));
    asio::steady_timer limit(ex, 100ms);
    // The `||` operator completes with whichever finishes first and cancels the other; index 1
    // means the timer won while the read still had no data.
    auto r = co_await (reader2.read_some(one) || limit.async_wait(asio::use_awaitable));
    EXPECT_EQ(r.index(), 1u);
    out2.reset(9);
    // The sender's reset with code 9 fails this next read, and the error text carries the code.
    auto after = co_await reader2.read_some(one);
    EXPECT_FALSE(after);
    if (!after) {
      EXPECT_EQ(after.error().display(), "stream reset by peer: 9");
    }
    done = true;
  }, asio::detached);
  io.run_for(30s);
  EXPECT_TRUE(done);
}

}  // namespace
