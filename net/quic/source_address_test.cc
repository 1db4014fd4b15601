// Sockets bound to a wildcard address on a host reached at several addresses: what arrives must
// say which address it was sent to, and answers must leave from that address. Linux routes all
// of 127.0.0.0/8 to lo, so 127.0.0.2 is a second address of this host with no setup.
#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/identity/generate.h"
#include "net/quic/endpoint.h"
#include "net/quic/testing.h"
#include "net/quic/udp_socket.h"
#include "net/transport/transport.h"

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

constexpr std::string_view kAlpn = "vokra/1";

udp::endpoint ep(const char* addr, unsigned short port) {
  return {asio::ip::make_address(addr), port};
}

struct Case {
  const char* bind;    // the wildcard the socket under test is bound to
  const char* peer;    // where the other side sends from
  const char* target;  // the address of ours it sends to
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << "bound " << c.bind << ", from " << c.peer << " to " << c.target;
}

class WildcardSocket : public ::testing::TestWithParam<Case> {};

// One datagram in, its destination read back, then a single and a segmented reply sent from it.
TEST_P(WildcardSocket, ReportsTheContactedAddressAndAnswersFromIt) {
  const Case c = GetParam();
  asio::io_context io;
  auto sock = quic::UdpSocket::bind(io.get_executor(), ep(c.bind, 0));
  ASSERT_TRUE(sock) << sock.error().display();
  const unsigned short port = (*sock)->local_endpoint().port();
  udp::socket peer(io, ep(c.peer, 0));
  quic::testing::run_body(io, [&]() -> asio::awaitable<void> {
    const std::uint8_t ping[] = {'p', 'i', 'n', 'g'};
    peer.send_to(asio::buffer(ping), ep(c.target, port));
    std::vector<std::uint8_t> buf(2048);
    std::vector<std::span<std::uint8_t>> bufs{buf};
    std::vector<quic::RecvMeta> meta(1);
    auto n = co_await (*sock)->recv_batch(bufs, meta);
    EXPECT_TRUE(n && *n == 1);
    EXPECT_EQ(meta[0].source, peer.local_endpoint());
    EXPECT_EQ(meta[0].local, asio::ip::make_address(c.target));

    const std::vector<std::uint8_t> reply(300, 0x41);
    for (std::optional<std::size_t> segment : {std::optional<std::size_t>{},
                                               std::optional<std::size_t>{100}}) {
      auto sent = (*sock)->try_send(quic::Transmit{meta[0].source, reply, segment, meta[0].local});
      EXPECT_TRUE(sent && *sent) << (sent ? "would block" : sent.error().display());
      const std::size_t want = segment ? 3 : 1;
      for (std::size_t i = 0; i < want; ++i) {
        udp::endpoint from;
        const std::size_t len = peer.receive_from(asio::buffer(buf), from);
        EXPECT_EQ(len, segment ? *segment : reply.size());
        EXPECT_EQ(from, ep(c.target, port)) << "reply " << i;
      }
    }
    co_return;
  });
}

INSTANTIATE_TEST_SUITE_P(Binds, WildcardSocket,
                         ::testing::Values(Case{"0.0.0.0", "127.0.0.1", "127.0.0.2"},
                                           Case{"0.0.0.0", "127.0.0.1", "127.0.0.1"},
                                           Case{"::", "127.0.0.1", "127.0.0.2"},
                                           Case{"::", "::1", "::1"}));

TEST(BoundSocket, ReportsNoDestinationAndIgnoresASource) {
  asio::io_context io;
  auto sock = quic::UdpSocket::bind(io.get_executor(), ep("127.0.0.1", 0));
  ASSERT_TRUE(sock) << sock.error().display();
  const udp::endpoint self = (*sock)->local_endpoint();
  udp::socket peer(io, ep("127.0.0.1", 0));
  quic::testing::run_body(io, [&]() -> asio::awaitable<void> {
    const std::uint8_t ping[] = {1, 2, 3};
    peer.send_to(asio::buffer(ping), self);
    std::vector<std::uint8_t> buf(2048);
    std::vector<std::span<std::uint8_t>> bufs{buf};
    std::vector<quic::RecvMeta> meta(1);
    meta[0].local = asio::ip::make_address("127.0.0.9");  // a stale value must not survive
    auto n = co_await (*sock)->recv_batch(bufs, meta);
    EXPECT_TRUE(n && *n == 1);
    EXPECT_FALSE(meta[0].local);
    auto sent = (*sock)->try_send(
        quic::Transmit{meta[0].source, ping, std::nullopt, asio::ip::make_address("127.0.0.2")});
    EXPECT_TRUE(sent && *sent);
    udp::endpoint from;
    peer.receive_from(asio::buffer(buf), from);
    EXPECT_EQ(from, self);
    co_return;
  });
}

// A QUIC server on a wildcard socket reached at two of its addresses by one client, as when a
// joining device tries two candidate addresses of one anchor: both handshakes complete, each
// connection names the address it was reached at, and both carry data.
class WildcardServer : public ::testing::TestWithParam<Case> {};

TEST_P(WildcardServer, ConnectionsToTwoAddressesBothCompleteOnTheirOwnPaths) {
  const Case c = GetParam();
  asio::io_context io;
  auto server_id = std::move(identity::generate_identity_pkcs8()->network);
  auto client_id = std::move(identity::generate_identity_pkcs8()->network);
  auto cfg = transport::server_config(server_id, kAlpn, {}, {6s}, {32, 65536, 65536});
  ASSERT_TRUE(cfg) << cfg.error().display();
  auto sock = quic::UdpSocket::bind(io.get_executor(), ep(c.bind, 0));
  ASSERT_TRUE(sock) << sock.error().display();
  auto server = quic::Endpoint::create(io.get_executor(), *sock, std::move(*cfg));
  const unsigned short port = server->local_endpoint().port();
  // The dialling side is a wildcard socket too: its own reports must not disturb its paths.
  auto client = transport::client_endpoint(io.get_executor(), client_id, ep(c.bind, 0), kAlpn, {},
                                           {6s});
  ASSERT_TRUE(client) << client.error().display();
  const udp::endpoint targets[] = {ep(c.peer, port), ep(c.target, port)};

  quic::testing::run_body(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<udp::endpoint> accepted_at;
    int echoed = 0;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 2; ++i) {
        auto in = co_await server->accept();
        EXPECT_TRUE(in) << in.error().display();
        if (!in) co_return;
        auto conn = co_await in->accept();
        EXPECT_TRUE(conn) << conn.error().display();
        if (!conn) co_return;
        accepted_at.push_back((*conn)->local_address());
        asio::co_spawn(ex, [conn = *conn]() -> asio::awaitable<void> {
          auto s = co_await conn->accept_bi();
          if (!s) co_return;
          auto got = co_await s->recv.read_to_end(1 << 16);
          if (got) (void)co_await s->send.write(*got);
          (void)co_await s->send.finish();
          (void)co_await conn->closed();
        }, asio::detached);
      }
    }, asio::detached);

    std::vector<std::shared_ptr<quic::Connection>> keep;
    for (const auto& target : targets) {
      auto conn = co_await transport::connect(**client, target);
      EXPECT_TRUE(conn) << target << ": " << conn.error().display();
      if (!conn) continue;
      EXPECT_EQ(conn->connection->remote_address(), target);
      auto s = co_await conn->connection->open_bi();
      EXPECT_TRUE(s);
      if (!s) continue;
      const std::vector<std::uint8_t> msg(5000, 0x5a);
      EXPECT_TRUE(co_await s->send.write(msg));
      EXPECT_TRUE(co_await s->send.finish());
      auto back = co_await s->recv.read_to_end(1 << 16);
      EXPECT_TRUE(back && *back == msg) << target;
      if (back && *back == msg) ++echoed;
      keep.push_back(conn->connection);
    }
    EXPECT_EQ(echoed, 2);
    EXPECT_EQ(accepted_at, std::vector<udp::endpoint>(std::begin(targets), std::end(targets)));
    for (auto& k : keep) k->close(0, "bye");
    keep.clear();
    (*client)->close(0, "");
    server->close(0, "");
    co_await server->wait_idle();
    co_await (*client)->wait_idle();
    // Released, the endpoints stop and the run ends.
    server.reset();
    client->reset();
  });
}

INSTANTIATE_TEST_SUITE_P(Binds, WildcardServer,
                         ::testing::Values(Case{"0.0.0.0", "127.0.0.1", "127.0.0.2"},
                                           Case{"::", "127.0.0.1", "127.0.0.2"},
                                           Case{"::", "::1", "127.0.0.2"}));

}  // namespace
