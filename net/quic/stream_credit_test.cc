// A peer's stream credit is a window, not a budget: streams it opened and finished give their
// place back, so a long-lived connection carries any number of them in turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/identity/generate.h"
#include "net/quic/connection.h"
#include "net/quic/endpoint.h"
#include "net/quic/testing.h"
#include "net/quic/udp_socket.h"
#include "net/transport/transport.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

struct CreditCase {
  const char* name;
  std::uint64_t limit;   // what the acceptor grants with raise_limits
  int streams;           // how many the dialer opens, one after the other
  std::size_t size;      // bytes on each
  bool reset = false;    // the dialer resets each stream after its bytes instead of finishing it
};

const std::array<std::uint8_t, 3> kEnd{'e', 'n', 'd'};

class StreamCredit : public ::testing::TestWithParam<CreditCase> {};

TEST_P(StreamCredit, FinishedUniStreamsGiveTheirPlaceBack) {
  const CreditCase c = GetParam();
  asio::io_context io;
  quic::testing::run_body(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server_id = std::move(identity::generate_identity_pkcs8()->network);
    auto client_id = std::move(identity::generate_identity_pkcs8()->network);
    const asio::ip::udp::endpoint local{asio::ip::make_address("127.0.0.1"), 0};
    auto scfg = transport::server_config(server_id, "vokra-test/1", {}, {10s},
                                         {8, 65536, 1 << 20});
    auto sock = quic::UdpSocket::bind(ex, local);
    EXPECT_TRUE(scfg && sock);
    if (!scfg || !sock) co_return;
    auto server = quic::Endpoint::create(ex, *sock, *scfg);
    auto client = transport::client_endpoint(ex, client_id, local, "vokra-test/1", {}, {10s});
    EXPECT_TRUE(client);
    if (!client) co_return;
    std::shared_ptr<quic::Connection> acceptor;
    int received = 0;
    bool end_seen = false;
    bool reader_done = false;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      auto in = co_await server->accept();
      EXPECT_TRUE(in);
      if (!in) co_return;
      auto conn = co_await in->accept();
      EXPECT_TRUE(conn);
      if (!conn) co_return;
      acceptor = *conn;
      acceptor->raise_limits(1, c.limit, 32 << 20);
      struct Done {
        bool& flag;
        ~Done() { flag = true; }
      } done{reader_done};
      // A reset run reads on to the finished stream that follows the reset ones.
      while (c.reset || received < c.streams) {
        auto s = co_await acceptor->accept_uni();
        if (!s) break;
        auto all = co_await s->read_to_end(std::max(c.size, kEnd.size()) + 1);
        if (c.reset) {
          if (all && std::ranges::equal(*all, kEnd)) {
            end_seen = true;
            break;
          }
          EXPECT_FALSE(all) << "stream " << received;
        } else {
          EXPECT_TRUE(all && all->size() == c.size)
              << "stream " << received << ": "
              << (all ? std::to_string(all->size()) + " bytes" : all.error().display());
        }
        ++received;
      }
    }, asio::detached);
    auto dialed = co_await transport::connect(**client, server->local_endpoint());
    EXPECT_TRUE(dialed) << dialed.error().display();
    if (!dialed) co_return;
    auto conn = dialed->connection;
    const std::vector<std::uint8_t> body(c.size, 0x5a);
    int opened = 0;
    for (int i = 0; i < c.streams; ++i) {
      auto s = co_await conn->open_uni();
      EXPECT_TRUE(s) << "stream " << i << ": " << s.error().display();
      if (!s) break;
      ++opened;
      if (!body.empty()) {
        EXPECT_TRUE(co_await s->write(body));
      }
      if (c.reset) {
        s->reset(5);
      } else {
        EXPECT_TRUE(co_await s->finish());
      }
    }
    if (c.reset) {
      // A stream reset before its first byte left reaches the peer as a reset alone, which it
      // never hands out: a finished stream after them tells the reader that they are all past.
      auto s = co_await conn->open_uni();
      EXPECT_TRUE(s);
      if (s) {
        EXPECT_TRUE(co_await s->write(kEnd));
        EXPECT_TRUE(co_await s->finish());
      }
    }
    for (int i = 0; i < 3000 && !reader_done; ++i) co_await sleep_for(10ms);
    // With a window of c.limit, opening them all needs the place of each one that ended.
    EXPECT_EQ(opened, c.streams);
    if (c.reset) {
      EXPECT_TRUE(end_seen);
      EXPECT_LE(received, c.streams);
    } else {
      EXPECT_EQ(received, c.streams);
    }
    conn->close(0, "done");
    if (acceptor) acceptor->close(0, "done");
    // The reader holds references into this frame: it must be gone first.
    for (int i = 0; i < 500 && !reader_done; ++i) co_await sleep_for(10ms);
    server->close(0, "done");
    (*client)->close(0, "done");
  }, 60s);
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamCredit,
                         ::testing::Values(CreditCase{"small", 4, 100, 10},
                                           CreditCase{"raised64", 64, 200, 100},
                                           CreditCase{"reset", 4, 50, 10, true},
                                           // Reset before a byte went: nothing but the reset
                                           // reaches the peer, and its place still comes back.
                                           CreditCase{"reset_at_once", 4, 50, 0, true},
                                           // More than the connection's 32 MiB window in flight:
                                           // the reader takes the streams in order.
                                           CreditCase{"pictures", 64, 40, 1 << 20}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
