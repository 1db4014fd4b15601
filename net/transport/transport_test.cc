// Real QUIC connections on 127.0.0.1 between endpoints built by the transport functions.
#include "net/transport/transport.h"

#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/crypto/pairing.h"
#include "core/keys/generate.h"
#include "net/quic/errors.h"
#include "net/quic/udp_socket.h"

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kAlpn = "vokra/1";

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

core::Bytes pattern(std::size_t n, std::uint8_t seed = 7) {
  core::Bytes b(n);
  std::uint32_t x = seed;
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    c = static_cast<std::uint8_t>(x >> 16);
  }
  return b;
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_id_ = std::move(crypto::generate_identity_pkcs8()->network);
    client_id_ = std::move(crypto::generate_identity_pkcs8()->network);
  }

  void run(std::function<asio::awaitable<void>()> body, std::chrono::seconds limit = 60s) {
    bool done = false;
    asio::co_spawn(io_, body(), [&](std::exception_ptr e) {
      done = true;
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          ADD_FAILURE() << "exception: " << ex.what();
        }
      }
    });
    // Runs until the body is done and every endpoint has wound down (nothing left to run).
    io_.restart();
    io_.run_for(limit);
    ASSERT_TRUE(done) << "the test body did not finish in time";
    EXPECT_TRUE(io_.stopped()) << "endpoints still running after the test body";
  }

  quic::ServerConfig server_cfg(transport::ServerLimits limits = {32, 65536, 65536},
                                std::chrono::nanoseconds idle = 6s) {
    auto cfg = transport::server_config(server_id_, kAlpn, {}, {idle}, limits);
    EXPECT_TRUE(cfg) << cfg.error().display();
    return *cfg;
  }

  std::shared_ptr<quic::Endpoint> server(quic::ServerConfig cfg) {
    auto sock = quic::UdpSocket::bind(io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
    EXPECT_TRUE(sock);
    return quic::Endpoint::create(io_.get_executor(), *sock, std::move(cfg));
  }

  std::shared_ptr<quic::Endpoint> client(std::chrono::nanoseconds idle = 6s) {
    auto ep = transport::client_endpoint(io_.get_executor(), client_id_,
                                         {asio::ip::make_address("127.0.0.1"), 0}, kAlpn, {},
                                         {idle});
    EXPECT_TRUE(ep) << ep.error().display();
    return *ep;
  }

  // Accepts one connection and checks the client's key.
  static asio::awaitable<std::shared_ptr<quic::Connection>> accept_one(quic::Endpoint& ep) {
    auto in = co_await ep.accept();
    EXPECT_TRUE(in) << in.error().display();
    auto c = co_await in->accept();
    EXPECT_TRUE(c) << c.error().display();
    co_return c ? *c : nullptr;
  }

  asio::io_context io_;
  identity::Identity server_id_, client_id_;
};

TEST_F(TransportTest, BothSidesGetTheOthersKeyExportTheSameAndEchoOnABidiStream) {
  run([&]() -> asio::awaitable<void> {
    auto srv = server(server_cfg());
    auto cli = client();
    std::shared_ptr<quic::Connection> accepted;
    asio::co_spawn(co_await asio::this_coro::executor,
                   [&]() -> asio::awaitable<void> {
                     accepted = co_await accept_one(*srv);
                     auto s = co_await accepted->accept_bi();
                     EXPECT_TRUE(s);
                     auto got = co_await s->recv.read_to_end(1 << 20);
                     EXPECT_TRUE(got);
                     EXPECT_TRUE(co_await s->send.write(*got));
                     EXPECT_TRUE(co_await s->send.finish());
                   },
                   asio::detached);
    auto c = co_await transport::connect(*cli, srv->local_endpoint());
    EXPECT_TRUE(c) << c.error().display();
    EXPECT_EQ(c->key, server_id_.public_key);
    auto s = co_await c->connection->open_bi();
    EXPECT_TRUE(s);
    const core::Bytes msg = pattern(5000);
    EXPECT_TRUE(co_await s->send.write(msg));
    EXPECT_TRUE(co_await s->send.finish());
    auto back = co_await s->recv.read_to_end(1 << 20);
    EXPECT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, msg);
    auto key = transport::peer_key(*accepted);
    EXPECT_TRUE(key);
    EXPECT_EQ(*key, client_id_.public_key);
    const core::Bytes ctx = pattern(64, 3);
    auto x1 = c->connection->export_keying_material(crypto::kPairExporterLabel, ctx);
    auto x2 = accepted->export_keying_material(crypto::kPairExporterLabel, ctx);
    EXPECT_TRUE(x1 && x2);
    EXPECT_EQ(*x1, *x2);
    EXPECT_EQ(c->connection->alpn(), kAlpn);
  });
}

}  // namespace
