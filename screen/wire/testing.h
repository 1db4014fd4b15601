// For tests: one QUIC connection on 127.0.0.1 between two endpoints of this process, and the
// framing cases every vocabulary of control frames must pass on it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "net/identity/generate.h"
#include "net/quic/connection.h"
#include "net/quic/endpoint.h"
#include "net/quic/udp_socket.h"
#include "net/transport/transport.h"
#include "screen/wire/frame.h"

namespace screen::wire::testing {

namespace asio = boost::asio;

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// `dialer` opened the connection, `acceptor` accepted it and lets the dialer open 64 streams
// of each kind and send 32 MiB. Dropping the struct lets both endpoints wind down.
struct Loopback {
  std::shared_ptr<quic::Endpoint> server, client;
  std::shared_ptr<quic::Connection> dialer, acceptor;
};

inline asio::awaitable<Loopback> connect_loopback() {
  using namespace std::chrono_literals;
  auto ex = co_await asio::this_coro::executor;
  auto server_id = std::move(identity::generate_identity_pkcs8()->network);
  auto client_id = std::move(identity::generate_identity_pkcs8()->network);
  const asio::ip::udp::endpoint local{asio::ip::make_address("127.0.0.1"), 0};
  Loopback l;
  auto scfg = transport::server_config(server_id, "vokra-test/1", {}, {10s}, {8, 65536, 1 << 20});
  auto sock = quic::UdpSocket::bind(ex, local);
  EXPECT_TRUE(scfg && sock);
  l.server = quic::Endpoint::create(ex, *sock, *scfg);
  auto cli = transport::client_endpoint(ex, client_id, local, "vokra-test/1", {}, {10s});
  EXPECT_TRUE(cli);
  l.client = *cli;
  asio::co_spawn(ex, [&l]() -> asio::awaitable<void> {
    auto in = co_await l.server->accept();
    EXPECT_TRUE(in);
    if (!in) co_return;
    auto c = co_await in->accept();
    EXPECT_TRUE(c);
    if (c) l.acceptor = *c;
  }, asio::detached);
  auto c = co_await transport::connect(*l.client, l.server->local_endpoint());
  EXPECT_TRUE(c) << c.error().display();
  if (c) l.dialer = c->connection;
  for (int i = 0; i < 500 && !l.acceptor; ++i) co_await sleep_for(10ms);
  if (l.acceptor) l.acceptor->raise_limits(64, 64, 32 << 20);
  co_await sleep_for(50ms);  // the raised limits reach the dialer
  co_return l;
}

// How one vocabulary is written and read: `write_sized` writes a message whose JSON is exactly
// n bytes; `read` reads one and gives its JSON form back (nothing at the clean end).
struct FrameCodec {
  std::string name;
  std::function<asio::awaitable<base::Result<void>>(quic::SendStream&, std::size_t)> write_sized;
  std::function<asio::awaitable<base::Result<std::optional<std::string>>>(quic::RecvStream&)> read;
};

inline std::string outcome(const base::Result<std::optional<std::string>>& r) {
  if (r) return *r ? "message " + **r : "clean end";
  return "error: " + r.error().display();
}

inline std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return std::vector<std::uint8_t>(s.begin(), s.end());
}
inline std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a,
                                        const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Raw streams and what the reader makes of them, read after read. (Built outside the coroutine:
// g++ 12 cannot keep an initializer list's array across a co_await.)
struct Ending {
  std::vector<std::uint8_t> bytes;
  std::vector<std::string> reads;
};
inline std::vector<Ending> framing_endings() {
  const std::vector<std::uint8_t> bye_frame = concat({0, 0, 0, 12}, bytes_of(R"({"op":"bye"})"));
  return {
      {{}, {"clean end"}},
      {bye_frame, {"message {\"op\":\"bye\"}", "clean end"}},
      {concat(bye_frame, {0, 0}), {"message {\"op\":\"bye\"}", "error: fin del flujo tras 2 bytes"}},
      {{0, 0, 0, 12, '{', '"'}, {"error: fin del flujo tras 2 bytes"}},
      {{0, 0, 0, 12}, {"error: fin del flujo tras 0 bytes"}},
      {{0, 0, 0, 0}, {"error: EOF while parsing a value at line 1 column 0"}},
  };
}

// The framing cases: the largest body and the first one too large, on the writer's side and on
// the reader's; every way a stream can end.
inline asio::awaitable<void> check_framing(Loopback& l, const FrameCodec& c) {
  // 65536 bytes cross; 65537 are refused and nothing of them reaches the peer, whose next
  // read is the frame written after them.
  {
    auto s = co_await l.dialer->open_bi();
    EXPECT_TRUE(s);
    if (!s) co_return;
    EXPECT_TRUE(co_await c.write_sized(s->send, kMaxFrame));
    auto refused = co_await c.write_sized(s->send, kMaxFrame + 1);
    EXPECT_FALSE(refused);
    if (!refused) co_return;
    EXPECT_EQ(refused.error().display(), kFrameTooLarge);
    EXPECT_TRUE(co_await c.write_sized(s->send, 100));
    EXPECT_TRUE(co_await s->send.finish());
    auto in = co_await l.acceptor->accept_bi();
    EXPECT_TRUE(in);
    if (!in) co_return;
    auto big = co_await c.read(in->recv);
    EXPECT_TRUE(big && *big && (*big)->size() == kMaxFrame) << outcome(big);
    auto next = co_await c.read(in->recv);
    EXPECT_TRUE(next && *next && (*next)->size() == 100) << outcome(next);
    auto end = outcome(co_await c.read(in->recv));
    EXPECT_EQ(end, "clean end");
  }
  // A declared 65537 is refused with only the length sent: the reader waits for no body.
  {
    auto s = co_await l.dialer->open_bi();
    EXPECT_TRUE(s);
    if (!s) co_return;
    const auto length = concat({0, 1, 0, 1}, {});
    EXPECT_TRUE(co_await s->send.write(length));
    auto in = co_await l.acceptor->accept_bi();
    EXPECT_TRUE(in);
    if (!in) co_return;
    auto got = outcome(co_await c.read(in->recv));
    EXPECT_EQ(got, "error: marco demasiado grande");
  }
  // Raw streams and what the reader makes of them, read after read.
  const std::vector<Ending> endings = framing_endings();
  for (const auto& e : endings) {
    auto s = co_await l.dialer->open_bi();
    EXPECT_TRUE(s);
    if (!s) co_return;
    if (!e.bytes.empty()) {
      EXPECT_TRUE(co_await s->send.write(e.bytes));
    }
    EXPECT_TRUE(co_await s->send.finish());
    auto in = co_await l.acceptor->accept_bi();
    EXPECT_TRUE(in);
    if (!in) co_return;
    for (const auto& want : e.reads) {
      auto got = outcome(co_await c.read(in->recv));
      EXPECT_EQ(got, want) << c.name;
    }
  }
  // A reset reaches the reader as the stream's own error.
  {
    auto s = co_await l.dialer->open_bi();
    EXPECT_TRUE(s);
    if (!s) co_return;
    const std::vector<std::uint8_t> half_length(2, 0);
    EXPECT_TRUE(co_await s->send.write(half_length));
    s->send.reset(7);
    auto in = co_await l.acceptor->accept_bi();
    EXPECT_TRUE(in);
    if (!in) co_return;
    auto got = outcome(co_await c.read(in->recv));
    EXPECT_EQ(got, "error: stream reset by peer: 7");
  }
}

}  // namespace screen::wire::testing
