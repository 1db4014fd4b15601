// Real QUIC connections on 127.0.0.1 between endpoints built by the transport functions.
#include "net/transport/transport.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/crypto/pairing.h"
#include "net/identity/generate.h"
#include "net/mux/mux.h"
#include "net/quic/errors.h"
#include "net/quic/testing.h"
#include "net/quic/udp_socket.h"

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Both sides offer this ALPN. The first test checks that the established connection reports it
// back.
constexpr std::string_view kAlpn = "vokra/1";

// Used as the losing branch of `||` races: the awaitable operators give a variant whose index 1
// means the timer ended first, after which the other operation is cancelled. The timer is built on
// the coroutine's own executor, so it runs in the same io_context as the endpoints.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Deterministic bytes from a linear congruential generator. The state wraps modulo 2^32, and each
// byte takes bits 16 to 23 of the new state. For example, seed 7 gives x = 3429651764 after the
// first step; x >> 16 is 52332, whose low byte is 108. Different seeds give different streams, so
// messages and datagrams can be told apart by content.
base::Bytes pattern(std::size_t n, std::uint8_t seed = 7) {
  base::Bytes b(n);
  std::uint32_t x = seed;
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    c = static_cast<std::uint8_t>(x >> 16);
  }
  return b;
}

// ASSERT_* cannot leave a coroutine: this one records the failure and co_returns.
#define CO_ASSERT(cond)                            \
  do {                                             \
    if (!(cond)) {                                 \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                   \
    }                                              \
  } while (0)

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two separately generated identities, so that the key returned by connect and by peer_key can
    // be matched against the right side. Only the network part of each generated result is kept.
    server_id_ = std::move(identity::generate_identity_pkcs8()->network);
    client_id_ = std::move(identity::generate_identity_pkcs8()->network);
  }

  // Passes the coroutine body and its time limit (60 s by default) to the QUIC test helper. All
  // tests that use it share io_.
  void run(std::function<asio::awaitable<void>()> body, std::chrono::seconds limit = 60s) {
    quic::testing::run_body(io_, std::move(body), limit);
  }

  // Builds a server configuration with no keep-alive. The idle duration turns into IdleTimeout
  // through its chrono constructor. The first limit bounds attempts left waiting for accept (32
  // wait and 8 of 40 are refused below), and LargeTransfersArriveIntact varies the third as the
  // connection window.
  quic::ServerConfig server_cfg(transport::ServerLimits limits = {32, 65536, 65536},
                                std::chrono::nanoseconds idle = 6s) {
    auto cfg = transport::server_config(server_id_, kAlpn, {}, {idle}, limits);
    EXPECT_TRUE(cfg) << cfg.error().display();
    return *cfg;
  }

  // A plain UDP socket endpoint built directly from the QUIC layer with the server configuration.
  // It has no client configuration, so it cannot dial.
  std::shared_ptr<quic::Endpoint> server(quic::ServerConfig cfg) {
    auto sock = quic::UdpSocket::bind(io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
    EXPECT_TRUE(sock);
    return quic::Endpoint::create(io_.get_executor(), *sock, std::move(cfg));
  }

  std::shared_ptr<quic::Endpoint> client(std::chrono::nanoseconds idle = 6s) {
    // transport::client_endpoint gives the endpoint its own socket and a default client
    // configuration carrying client_id_, so connect() can dial from it.
    auto ep = transport::client_endpoint(io_.get_executor(), client_id_,
                                         {asio::ip::make_address("127.0.0.1"), 0}, kAlpn, {},
                                         {idle});
    EXPECT_TRUE(ep) << ep.error().display();
    return *ep;
  }

  // Accepts one connection and checks the client's key.
  static asio::awaitable<std::shared_ptr<quic::Connection>> accept_one(quic::Endpoint& ep) {
    // Accepting takes two stages: the endpoint yields an incoming attempt, and accepting that
    // attempt runs the handshake to an established connection.
    auto in = co_await ep.accept();
    EXPECT_TRUE(in) << in.error().display();
    auto c = co_await in->accept();
    EXPECT_TRUE(c) << c.error().display();
    // On any failure the caller gets nullptr rather than a result, so callers that store it must
    // check before use.
    co_return c ? *c : nullptr;
  }

  // For tests that drive the context step by step: runs it until `cond` holds, up to 20 s.
  bool until(const std::function<bool()>& cond) {
    // run_one_for runs at most one handler per call and waits up to 100 ms for one. The condition
    // is therefore rechecked after every handler, and the last check decides the return value.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!cond() && std::chrono::steady_clock::now() < end) io_.run_one_for(100ms);
    return cond();
  }

  // Starts a dial from `cli` to `srv`; `dialed` holds the connection once it is up.
  void dial(quic::Endpoint& cli, quic::Endpoint& srv, std::optional<transport::Connected>& dialed) {
    // The lambda captures cli, srv and dialed by reference, so the caller must keep all three
    // alive until the dial ends. That is why the tests keep them as locals until let_go.
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      auto c = co_await transport::connect(cli, srv.local_endpoint());
      // On failure the coroutine leaves `dialed` empty, so a caller waiting with until() sees a
      // timeout rather than a crash.
      CO_ASSERT(c);
      dialed = std::move(*c);
    }, asio::detached);
  }

  // Releases the handles, then lets every endpoint wind down.
  template <class... H>
  void let_go(H&... handles) {
    (handles.reset(), ...);
    // run_for returns early once io_ has no work left. stopped() is true only then, so a pending
    // timer or receive loop on any released endpoint fails the check.
    io_.run_for(10s);
    EXPECT_TRUE(io_.stopped()) << "endpoints still running after their handles went";
  }

  // Shared by the endpoints, connections and coroutines of a test. The step-by-step tests drive it
  // directly instead of going through run().
  asio::io_context io_;
  identity::Identity server_id_, client_id_;
};

// Covers the whole path of one connection: both sides learn the other's key, a 5000-byte echo
// returns unchanged, and keying material exported with the same label and context matches on both
// sides.
TEST_F(TransportTest, BothSidesGetTheOthersKeyExportTheSameAndEchoOnABidiStream) {
  run([&]() -> asio::awaitable<void> {
    auto srv = server(server_cfg());
    auto cli = client();
    std::shared_ptr<quic::Connection> accepted;
    // Spawned detached on the same executor, so the server accepts while this coroutine dials.
    // Both then interleave on the single io_context.
    asio::co_spawn(co_await asio::this_coro::executor,
                   [&]() -> asio::awaitable<void> {
                     accepted = co_await accept_one(*srv);
                     auto s = co_await accepted->accept_bi();
                     EXPECT_TRUE(s);
                     // The echo reads everything up to the client's finish, capped at 1 MiB, which
                     // is well above the 5000 bytes sent.
                     auto got = co_await s->recv.read_to_end(1 << 20);
                     EXPECT_TRUE(got);
                     EXPECT_TRUE(co_await s->send.write(*got));
                     EXPECT_TRUE(co_await s->send.finish());
                   },
                   asio::detached);
    // connect returns both the connection and the server's key taken from its certificate. The
    // next line compares that key with the server identity's public key.
    auto c = co_await transport::connect(*cli, srv->local_endpoint());
    EXPECT_TRUE(c) << c.error().display();
    EXPECT_EQ(c->key, server_id_.public_key);
    auto s = co_await c->connection->open_bi();
    EXPECT_TRUE(s);
    const base::Bytes msg = pattern(5000);
    EXPECT_TRUE(co_await s->send.write(msg));
    EXPECT_TRUE(co_await s->send.finish());
    // The echo only comes back after the server coroutine has assigned `accepted`, so `accepted`
    // is set when it is used below.
    auto back = co_await s->recv.read_to_end(1 << 20);
    EXPECT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, msg);
    auto key = transport::peer_key(*accepted);
    EXPECT_TRUE(key);
    EXPECT_EQ(*key, client_id_.public_key);
    const base::Bytes ctx = pattern(64, 3);
    // Both calls use the same label and 64-byte context on the two ends of one TLS session, so
    // equal output shows that both sides derived the same secrets.
    auto x1 = c->connection->export_keying_material(crypto::kPairExporterLabel, ctx);
    auto x2 = accepted->export_keying_material(crypto::kPairExporterLabel, ctx);
    EXPECT_TRUE(x1 && x2);
    EXPECT_EQ(*x1, *x2);
    EXPECT_EQ(c->connection->alpn(), kAlpn);
  });
}


// Echoes every bidirectional stream the peer opens until the connection ends.
asio::awaitable<void> echo_all(std::shared_ptr<quic::Connection> c) {
  // The loop runs until accept_bi fails, which happens once the connection has ended. Each stream
  // gets its own coroutine, so streams are echoed concurrently.
  for (;;) {
    auto s = co_await c->accept_bi();
    if (!s) co_return;
    asio::co_spawn(co_await asio::this_coro::executor,
                   [](quic::BiStream s) -> asio::awaitable<void> {
                     std::vector<std::uint8_t> buf(65536);
                     for (;;) {
                       // read_some returning 0 is treated as the end of the peer's data, the same
                       // as an error. Either way the loop stops and the stream is finished.
                       auto n = co_await s.recv.read_some(buf);
                       if (!n || *n == 0) break;
                       // The stream is passed as a parameter rather than captured. A coroutine
                       // frame keeps its own copies of parameters, while captures live in the
                       // temporary lambda object.
                       if (!co_await s.send.write(std::span<const std::uint8_t>(buf.data(), *n)))
                         co_return;
                     }
                     (void)co_await s.send.finish();
                   }(std::move(*s)),
                   asio::detached);
  }
}

// 64-bit FNV-1a with its standard offset basis and prime. Because the running hash can be passed
// back in, fnv(b2, fnv(b1)) equals fnv of b1 followed by b2. That lets the chunked receive below
// match a single hash of the sent data.
std::uint64_t fnv(std::span<const std::uint8_t> b, std::uint64_t h = 1469598103934665603ull) {
  for (auto c : b) h = (h ^ c) * 1099511628211ull;
  return h;
}

TEST_F(TransportTest, ConfigurationsCheckTheIdleTimeout) {
  // 1000900000 ns is 1 s plus 900000 ns. IdleTimeout holds {1, 900000}, and the configuration
  // reports 1000 ms, so the sub-millisecond part is dropped.
  auto c = transport::client_config(client_id_, kAlpn, {}, {std::chrono::nanoseconds(1000900000)});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->transport.idle_timeout_ms, 1000u);
  // Client defaults: 256 bidirectional streams and a 33554432-byte (32 MiB) connection window.
  EXPECT_EQ(c->transport.max_streams_bidi, 256u);
  EXPECT_EQ(c->transport.connection_window, 33554432u);
  // (2^62)/1000 + 1 = 4611686018427388 seconds. In milliseconds that is 4611686018427388000, just
  // past 2^62, so both configurations must refuse it with kErrIdleTooLong.
  const transport::IdleTimeout too_long((std::uint64_t{1} << 62) / 1000 + 1, 0);
  auto bad = transport::client_config(client_id_, kAlpn, {}, too_long);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), transport::kErrIdleTooLong);
  auto bad_server = transport::server_config(server_id_, kAlpn, {}, too_long, {32, 65536, 65536});
  ASSERT_FALSE(bad_server);
  EXPECT_EQ(bad_server.error().message(), transport::kErrIdleTooLong);
  // Even with a first limit of 64, the server starts by granting one bidirectional stream and no
  // unidirectional ones. More credit comes only from raise_limits.
  auto s = transport::server_config(server_id_, kAlpn, {}, {6s}, {64, 65536, 65536});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->transport.max_streams_bidi, 1u);
  EXPECT_EQ(s->transport.max_streams_uni, 0u);
  EXPECT_EQ(s->transport.connection_window, 65536u);
}

// Failures that happen before any packet is sent come back as the QUIC layer's own error, not
// wrapped in "conectar".
TEST_F(TransportTest, ADialThatCannotStartFailsAtOnceWithoutConectar) {
  run([&]() -> asio::awaitable<void> {
    auto srv = server(server_cfg());
    auto sock = quic::UdpSocket::bind(io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
    // Created without a server configuration and with no default client configuration, so connect
    // fails with kErrNoClientConfig.
    auto bare = quic::Endpoint::create(io_.get_executor(), *sock, std::nullopt);
    auto r = co_await transport::connect(*bare, srv->local_endpoint());
    CO_ASSERT(!(r));
    EXPECT_EQ(r.error().display(), quic::kErrNoClientConfig);
    auto cli = client();
    // Port 0 is not a valid destination, and the dial is refused with kErrInvalidRemote.
    auto bad = co_await transport::connect(*cli, {asio::ip::make_address("127.0.0.1"), 0});
    CO_ASSERT(!(bad));
    EXPECT_EQ(bad.error().display(), quic::kErrInvalidRemote);
  });
}

// The server's initial credit of one bidirectional and zero unidirectional streams holds back
// further opens until it raises its limits.
TEST_F(TransportTest, ServerLimitsHoldStreamsUntilRaised) {
  run([&]() -> asio::awaitable<void> {
    auto srv = server(server_cfg());
    auto cli = client();
    std::shared_ptr<quic::Connection> accepted;
    asio::co_spawn(co_await asio::this_coro::executor,
                   [&]() -> asio::awaitable<void> { accepted = co_await accept_one(*srv); },
                   asio::detached);
    auto c = co_await transport::connect(*cli, srv->local_endpoint());
    CO_ASSERT(c);
    auto first = co_await c->connection->open_bi();
    CO_ASSERT(first);
    // Index 1 means the 300 ms timer won, so the open was still waiting for credit when it was
    // cancelled.
    auto second = co_await (c->connection->open_bi() || sleep_for(300ms));
    EXPECT_EQ(second.index(), 1u) << "a second bidirectional stream opened at limit 1";
    auto uni = co_await (c->connection->open_uni() || sleep_for(300ms));
    EXPECT_EQ(uni.index(), 1u) << "a unidirectional stream opened at limit 0";
    while (!accepted) co_await sleep_for(10ms);
    // The first argument is a total, not an increment: with one stream already open, 2 allows
    // exactly one more bidirectional stream, and 1 allows the first unidirectional one.
    accepted->raise_limits(2, 1, 65536);
    auto second2 = co_await (c->connection->open_bi() || sleep_for(5s));
    EXPECT_EQ(second2.index(), 0u);
    auto uni2 = co_await (c->connection->open_uni() || sleep_for(5s));
    EXPECT_EQ(uni2.index(), 0u);
  });
}

// There is no raise_limits call here, so every open after the first depends on the credit freed
// when the previous stream ends in both directions. 300 rounds show that this credit keeps coming
// back.
TEST_F(TransportTest, ThreeHundredSequentialStreamsAtLimitOne) {
  run([&]() -> asio::awaitable<void> {
    auto srv = server(server_cfg());
    auto cli = client();
    asio::co_spawn(co_await asio::this_coro::executor,
                   [&]() -> asio::awaitable<void> { co_await echo_all(co_await accept_one(*srv)); },
                   asio::detached);
    auto c = co_await transport::connect(*cli, srv->local_endpoint());
    CO_ASSERT(c);
    for (int i = 0; i < 300; ++i) {
      // open_bi waits for that returned credit instead of failing, so the loop runs strictly one
      // stream at a time.
      auto s = co_await c->connection->open_bi();
      CO_ASSERT(s);
      const base::Bytes msg = pattern(100, static_cast<std::uint8_t>(i));
      CO_ASSERT(co_await s->send.write(msg));
      CO_ASSERT(co_await s->send.finish());
      // The cap of 1000 is above the 100-byte echo, so any failure here means an error or a
      // mismatch, not overflow.
      auto back = co_await s->recv.read_to_end(1000);
      CO_ASSERT(back);
      CO_ASSERT((*back) == (msg));
    }
  });
}

TEST_F(TransportTest, LargeTransfersArriveIntact) {
  struct Case {
    std::size_t bytes;
    std::uint32_t window;
  };
  // 64u << 20 is 64 MiB sent through a 32 MiB window, and 1u << 20 is 1 MiB through a 64 KiB
  // window. Both force many window updates before the transfer completes.
  for (Case k : {Case{64u << 20, 33554432}, Case{1u << 20, 65536}}) {
    run([&]() -> asio::awaitable<void> {
      auto srv = server(server_cfg({32, 65536, k.window}));
      auto cli = client();
      std::uint64_t got_hash = 0;
      std::size_t got = 0;
      bool done = false;
      asio::co_spawn(co_await asio::this_coro::executor,
                     [&]() -> asio::awaitable<void> {
                       auto conn = co_await accept_one(*srv);
                       auto s = co_await conn->accept_bi();
                       EXPECT_TRUE(s);
                       std::vector<std::uint8_t> buf(1 << 16);
                       // The hash starts from the same offset basis as fnv(), so hashing chunk by
                       // chunk ends at the same value as fnv(data).
                       std::uint64_t h = 1469598103934665603ull;
                       for (;;) {
                         auto n = co_await s->recv.read_some(buf);
                         EXPECT_TRUE(n);
                         if (!n || *n == 0) break;
                         h = fnv(std::span<const std::uint8_t>(buf.data(), *n), h);
                         got += *n;
                       }
                       got_hash = h;
                       (void)co_await s->send.finish();
                       done = true;
                     },
                     asio::detached);
      auto c = co_await transport::connect(*cli, srv->local_endpoint());
      EXPECT_TRUE(c);
      auto s = co_await c->connection->open_bi();
      EXPECT_TRUE(s);
      const base::Bytes data = pattern(k.bytes);
      EXPECT_TRUE(co_await s->send.write(data));
      EXPECT_TRUE(co_await s->send.finish());
      // The server finishes its side only after its read loop has ended. A cap of 0 is enough
      // because no reply bytes are expected, and the wait ensures the counts below are final.
      auto end = co_await s->recv.read_to_end(0);
      EXPECT_TRUE(end);
      EXPECT_TRUE(done);
      EXPECT_EQ(got, k.bytes);
      EXPECT_EQ(got_hash, fnv(data));
    });
  }
}

// The low-priority stream is queued in full before the high-priority one exists. The server reads
// nothing until `go`, so both wait on the client behind the 64 KiB window. The stream that
// finishes first on the server shows which one the sender served first.
TEST_F(TransportTest, AHigherPriorityStreamQueuedLaterArrivesFirst) {
  run([&]() -> asio::awaitable<void> {
    auto srv = server(server_cfg({32, 65536, 65536}));
    auto cli = client();
    bool go = false;
    std::vector<std::int64_t> finished;
    asio::co_spawn(co_await asio::this_coro::executor,
                   [&]() -> asio::awaitable<void> {
                     auto conn = co_await accept_one(*srv);
                     // Raises the total to four bidirectional streams, since the initial credit
                     // allows only one.
                     conn->raise_limits(4, 0, 65536);
                     while (!go) co_await sleep_for(10ms);
                     for (int i = 0; i < 2; ++i) {
                       auto s = co_await conn->accept_bi();
                       EXPECT_TRUE(s);
                       if (!s) co_return;
                       asio::co_spawn(co_await asio::this_coro::executor,
                                      [](quic::BiStream s, std::vector<std::int64_t>* out)
                                          -> asio::awaitable<void> {
                                        // Each stream is read to its end in its own coroutine, and
                                        // its id is recorded when it completes. The order of
                                        // `finished` is therefore the order of completion.
                                        auto all = co_await s.recv.read_to_end(1 << 22);
                                        EXPECT_TRUE(all);
                                        out->push_back(s.recv.id());
                                      }(std::move(*s), &finished),
                                      asio::detached);
                     }
                   },
                   asio::detached);
    auto c = co_await transport::connect(*cli, srv->local_endpoint());
    EXPECT_TRUE(c);
    // Gives the raised limit time to reach the client. Without it, the second open_bi would wait
    // for credit.
    co_await sleep_for(100ms);  // the raised limit arrives
    auto low = co_await c->connection->open_bi();
    EXPECT_TRUE(low);
    EXPECT_TRUE(co_await low->send.write(pattern(1 << 20)));
    EXPECT_TRUE(co_await low->send.finish());
    auto high = co_await c->connection->open_bi();
    EXPECT_TRUE(high);
    // The priority is set before anything is written on this stream, so all of its 64 KiB competes
    // with the earlier 1 MiB.
    high->send.set_priority(1);
    EXPECT_TRUE(co_await high->send.write(pattern(64 * 1024)));
    EXPECT_TRUE(co_await high->send.finish());
    go = true;
    // Waits up to 500 × 20 ms = 10 s for both completions. The client's send ids match the
    // server's receive ids for the same stream.
    for (int i = 0; i < 500 && finished.size() < 2; ++i) co_await sleep_for(20ms);
    EXPECT_EQ(finished, (std::vector<std::int64_t>{high->send.id(), low->send.id()}));
  });
}

TEST_F(TransportTest, DatagramsArriveIntactAndOversizedOnesFail) {
  run([&]() -> asio::awaitable<void> {
    auto srv = server(server_cfg());
    auto cli = client();
    // Datagram i carries i in its first two bytes and pattern i after them.
    auto datagram = [](int i) {
      // The index is stored little-endian in the first two bytes. For example, i = 300 gives d[0]
      // = 44 and d[1] = 1. The rest is pattern(1000, i), so the receiver can rebuild the expected
      // datagram exactly.
      base::Bytes d = pattern(1000, static_cast<std::uint8_t>(i));
      d[0] = static_cast<std::uint8_t>(i);
      d[1] = static_cast<std::uint8_t>(i >> 8);
      return d;
    };
    std::set<int> intact;
    bool done = false;
    bool sender_done = false;
    asio::co_spawn(co_await asio::this_coro::executor,
                   [&]() -> asio::awaitable<void> {
                     auto conn = co_await accept_one(*srv);
                     for (int n = 0; n < 1000; ++n) {
                       // Stops after 1000 datagrams or after 5 s without one. Whole-datagram
                       // comparison plus the set means only undamaged, distinct indices are
                       // counted.
                       auto d = co_await (conn->read_datagram() || sleep_for(5s));
                       if (d.index() == 1) break;
                       auto& b = std::get<0>(d);
                       EXPECT_TRUE(b);
                       if (!b || b->size() < 2) continue;
                       const int i = (*b)[0] | ((*b)[1] << 8);
                       if (*b == datagram(i)) intact.insert(i);
                     }
                     // Dropping the connection closes it, and a closed connection reports no
                     // datagram limit: keep it until the sender has made its last check.
                     while (!sender_done) co_await sleep_for(5ms);
                     done = true;
                   },
                   asio::detached);
    // The destructor sets sender_done on every exit from the body, including a CO_ASSERT
    // co_return. The server coroutine therefore never waits forever.
    struct SetOnExit {
      bool& flag;
      ~SetOnExit() { flag = true; }
    } release_server{sender_done};
    auto c = co_await transport::connect(*cli, srv->local_endpoint());
    CO_ASSERT(c);
    auto max = c->connection->max_datagram_size();
    // Each datagram is 1000 bytes, so the negotiated maximum must be at least that for the sends
    // to be meaningful.
    CO_ASSERT(max && *max >= 1000);
    for (int i = 0; i < 1000; ++i) {
      EXPECT_TRUE(c->connection->send_datagram(datagram(i)));
      // A 5 ms pause after every 50 datagrams (after i = 49, 99, ...) keeps the receiver from
      // falling behind. Counting all 1000 as intact relies on this.
      if (i % 50 == 49) co_await sleep_for(5ms);
    }
    auto max_now = c->connection->max_datagram_size();
    CO_ASSERT(max_now);
    // One byte over the current maximum must be refused locally with kErrDatagramTooLarge.
    auto big = c->connection->send_datagram(base::Bytes(*max_now + 1));
    CO_ASSERT(!big);
    EXPECT_EQ(big.error().display(), quic::kErrDatagramTooLarge);
    sender_done = true;
    while (!done) co_await sleep_for(20ms);
    EXPECT_EQ(intact.size(), 1000u);
  });
}

// The server's first limit is 32 and it never accepts, so of 40 concurrent dials 32 stay waiting
// and the other 8 are refused. Transport error 0x2 is QUIC's CONNECTION_REFUSED code, wrapped by
// connect in "conectar".
TEST_F(TransportTest, AttemptsBeyondTheWaitingLimitAreRefused) {
  run([&]() -> asio::awaitable<void> {
    auto srv = server(server_cfg({32, 65536, 65536}));
    auto cli = client();
    int refused = 0, waiting = 0, other = 0;
    int finished = 0;
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 40; ++i) {
      asio::co_spawn(ex,
                     [&]() -> asio::awaitable<void> {
                       // Index 1 means the dial was still pending when the 3 s timer fired, so it
                       // counts as waiting.
                       auto r = co_await (transport::connect(*cli, srv->local_endpoint()) ||
                                          sleep_for(3s));
                       if (r.index() == 1) {
                         ++waiting;
                       } else if (!std::get<0>(r) &&
                                  std::get<0>(r).error().display() == "conectar: transport error 0x2") {
                         ++refused;
                       } else {
                         ++other;
                       }
                       ++finished;
                     },
                     asio::detached);
    }
    co_await sleep_for(2s);
    // After 2 s every dial has either reached the server's queue or been refused, and the queue
    // holds exactly the limit.
    EXPECT_EQ(srv->incoming_count(), 32u);
    while (finished < 40) co_await sleep_for(20ms);
    EXPECT_EQ(refused, 8);
    EXPECT_EQ(waiting, 32);
    EXPECT_EQ(other, 0);
    // The 32 cancelled dials may still hold connections. Waiting for the client endpoint to go
    // idle keeps them from outliving the test body.
    co_await cli->wait_idle();
  });
}

// A bound socket that nobody reads, so every dial stays unanswered until the 50 ms timer cancels
// it.
TEST_F(TransportTest, AbandonedDialsLeaveNothingOnceIdle) {
  run([&]() -> asio::awaitable<void> {
    // A socket that never answers.
    auto silent = quic::UdpSocket::bind(io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
    CO_ASSERT(silent);
    auto cli = client();
    for (int i = 0; i < 100; ++i) {
      auto r = co_await (transport::connect(*cli, (*silent)->local_endpoint()) || sleep_for(50ms));
      EXPECT_EQ(r.index(), 1u);
    }
    // Once idle, the count of 0 shows that cancelled dials leave no connections behind.
    co_await cli->wait_idle();
    EXPECT_EQ(cli->connection_count(), 0u);
  });
}

// Closing a server endpoint sends the code and reason to every established connection, and any
// later accept fails.
TEST_F(TransportTest, ClosingTheEndpointEndsEveryPeer) {
  run([&]() -> asio::awaitable<void> {
    auto srv = server(server_cfg());
    auto cli = client();
    std::vector<std::shared_ptr<quic::Connection>> accepted;
    asio::co_spawn(co_await asio::this_coro::executor,
                   [&]() -> asio::awaitable<void> {
                     for (int i = 0; i < 3; ++i) accepted.push_back(co_await accept_one(*srv));
                   },
                   asio::detached);
    std::vector<std::shared_ptr<quic::Connection>> dialled;
    for (int i = 0; i < 3; ++i) {
      auto c = co_await transport::connect(*cli, srv->local_endpoint());
      CO_ASSERT(c);
      dialled.push_back(c->connection);
    }
    while (accepted.size() < 3) co_await sleep_for(10ms);
    srv->close(0, "ended");
    for (auto& c : dialled) {
      auto info = co_await c->closed();
      // Each client sees the server's code 0 and reason "ended" in its close information.
      EXPECT_EQ(info.error().display(), "closed by peer: 0 (ended)");
    }
    auto again = co_await srv->accept();
    CO_ASSERT(!(again));
    EXPECT_EQ(again.error().display(), quic::kErrEndpointClosed);
  });
}

TEST_F(TransportTest, StreamErrorsReachTheOtherSide) {
  run([&]() -> asio::awaitable<void> {
    auto srv = server(server_cfg({32, 65536, 65536}));
    auto cli = client();
    std::shared_ptr<quic::Connection> accepted;
    asio::co_spawn(co_await asio::this_coro::executor,
                   [&]() -> asio::awaitable<void> { accepted = co_await accept_one(*srv); },
                   asio::detached);
    auto c = co_await transport::connect(*cli, srv->local_endpoint());
    CO_ASSERT(c);
    while (!accepted) co_await sleep_for(10ms);
    // The test needs a second bidirectional stream (s2), and the initial credit is one, so it
    // raises the totals and waits 50 ms below for the credit to arrive.
    accepted->raise_limits(8, 8, 65536);
    co_await sleep_for(50ms);
    auto s = co_await c->connection->open_bi();
    CO_ASSERT(s);
    EXPECT_TRUE(co_await s->send.write(pattern(10)));
    // Resets the stream with code 7 after a write. Some of the 10 bytes may still arrive first,
    // which is why the reader below loops.
    s->send.reset(7);
    auto in = co_await accepted->accept_bi();
    CO_ASSERT(in);
    std::uint8_t buf[100];
    // Starts the loop with a value that counts as success, so reading continues through any
    // delivered bytes until the reset shows up as an error.
    base::Result<std::size_t> n = std::size_t{1};
    while (n && *n > 0) n = co_await in->recv.read_some(buf);
    CO_ASSERT(!(n));
    EXPECT_EQ(n.error().display(), "stream reset by peer: 7");
    auto s2 = co_await c->connection->open_bi();
    CO_ASSERT(s2);
    EXPECT_TRUE(co_await s2->send.write(pattern(2000)));
    EXPECT_TRUE(co_await s2->send.finish());
    auto in2 = co_await accepted->accept_bi();
    CO_ASSERT(in2);
    // The 2000 bytes exceed the 1000-byte cap, so read_to_end fails with kErrStreamTooLong.
    auto all = co_await in2->recv.read_to_end(1000);
    CO_ASSERT(!(all));
    EXPECT_EQ(all.error().display(), quic::kErrStreamTooLong);
    // The peer sees the code and reason. This side records that it closed the connection itself.
    c->connection->close(3, "bye");
    auto info = co_await accepted->closed();
    EXPECT_EQ(info.error().display(), "closed by peer: 3 (bye)");
    EXPECT_EQ(c->connection->close_info()->error().display(), quic::kErrClosedLocally);
  });
}

// A server that has queued its whole reply and lets the stream go before the request's end
// arrives stops reading, not sending: the reply still arrives whole. A peer that does stop our
// sending fails the writer, and the bytes it held no longer count against the connection.
TEST_F(TransportTest, StoppingOneDirectionLeavesTheOtherAlone) {
  run([&]() -> asio::awaitable<void> {
    auto srv = server(server_cfg({32, 65536, 65536}));
    auto cli = client();
    const base::Bytes reply = pattern(4 << 20);
    std::size_t drained = 0;
    bool queued = false;
    asio::co_spawn(co_await asio::this_coro::executor,
                   [&]() -> asio::awaitable<void> {
                     auto conn = co_await accept_one(*srv);
                     conn->raise_limits(8, 8, 65536);
                     auto s = co_await conn->accept_bi();
                     CO_ASSERT(s);
                     std::uint8_t req[3];
                     auto n = co_await s->recv.read_exact(req);
                     // The client writes exactly 3 bytes and never finishes that stream.
                     // read_exact of 3 returns as soon as they arrive, and the stream is dropped
                     // before its end.
                     CO_ASSERT(n && *n == 3);
                     EXPECT_TRUE(co_await s->send.write(reply));
                     EXPECT_TRUE(co_await s->send.finish());
                     { auto gone = std::move(*s); }  // before the request's end
                     auto stopped = co_await conn->accept_bi();
                     CO_ASSERT(stopped);
                     while (!queued) co_await sleep_for(10ms);
                     // Stops the second stream only once the client reports its 31 MiB write as
                     // queued, so those bytes are still waiting behind the window.
                     stopped->recv.stop(0);
                     auto next = co_await conn->accept_bi();
                     CO_ASSERT(next);
                     auto all = co_await next->recv.read_to_end(8 << 20);
                     EXPECT_TRUE(all) << all.error().display();
                     if (all) drained = all->size();
                     (void)co_await next->send.finish();
                   },
                   asio::detached);
    auto c = co_await transport::connect(*cli, srv->local_endpoint());
    CO_ASSERT(c);
    auto s = co_await c->connection->open_bi();
    CO_ASSERT(s);
    EXPECT_TRUE(co_await s->send.write(pattern(3)));
    // Bounded at 20 s. A reply cut short by the early drop would fail the size or content checks
    // that follow.
    auto got = co_await (s->recv.read_to_end(8 << 20) || sleep_for(20s));
    CO_ASSERT(got.index() == 0);
    auto& body = std::get<0>(got);
    CO_ASSERT(body);
    EXPECT_EQ(body->size(), reply.size());
    EXPECT_TRUE(*body == reply);

    // Nearly the whole send buffer waits behind the peer's small window when it stops the
    // stream: were those bytes still counted, the next stream could not write at all.
    auto t = co_await c->connection->open_bi();
    CO_ASSERT(t);
    // Only as much as the server's 64 KiB window can leave. The rest stays in the send buffer
    // until the server stops this stream.
    EXPECT_TRUE(co_await t->send.write(pattern(31 << 20, 9)));
    queued = true;
    const base::Bytes piece = pattern(1 << 20, 10);
    base::Result<void> w{};
    // Keeps writing 1 MiB pieces (at most 64) until the stop turns a write into kErrStreamStopped.
    // `w` starts as success so the loop runs.
    for (int i = 0; i < 64 && w; ++i) w = co_await t->send.write(piece);
    CO_ASSERT(!w);
    EXPECT_EQ(w.error().display(), quic::kErrStreamStopped);
    auto u = co_await c->connection->open_bi();
    CO_ASSERT(u);
    const base::Bytes last = pattern(2 << 20, 11);
    // If the stopped stream's queued bytes still counted against the connection, this 2 MiB write
    // could not proceed and the 20 s timer would win.
    auto sent = co_await (u->send.write(last) || sleep_for(20s));
    CO_ASSERT(sent.index() == 0);
    EXPECT_TRUE(std::get<0>(sent));
    EXPECT_TRUE(co_await u->send.finish());
    // The server finishes the third stream only after recording `drained`, so the value is final
    // once this returns.
    auto end = co_await u->recv.read_to_end(0);
    EXPECT_TRUE(end);
    EXPECT_EQ(drained, last.size());
  });
}

// Writers waiting for send-buffer space and openers waiting for stream credit sleep until the
// peer gives some; then every one of them goes on.
TEST_F(TransportTest, BlockedWritersAndOpenersSleepUntilTheyCanGoOn) {
  // Drives io_ by hand instead of through run(), so it can count how many handlers run while
  // everything is blocked. The first limit is 1 here.
  auto srv = server(server_cfg({1, 65536, 65536}));
  auto cli = client();
  std::shared_ptr<quic::Connection> accepted;
  std::optional<transport::Connected> dialed;
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> { accepted = co_await accept_one(*srv); },
                 asio::detached);
  // The connection is up only when both the client's dial and the server's accept have finished.
  dial(*cli, *srv, dialed);
  ASSERT_TRUE(until([&] { return dialed && accepted; }));

  // The first stream fills the send buffer behind the peer's 64 KiB window, which nobody
  // reads; two more writes on it wait for space, and two openers wait at the limit of one.
  std::optional<quic::BiStream> first;
  // The first stream uses the single bidirectional credit. Its 32 MiB write is accepted into the
  // send buffer, while the server reads nothing and the window stays at 64 KiB.
  int wrote = 0, opened = 0;
  std::vector<quic::BiStream> later;
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
    auto s = co_await dialed->connection->open_bi();
    CO_ASSERT(s);
    first = std::move(*s);
    EXPECT_TRUE(co_await first->send.write(pattern(32 << 20)));
    // Two 1 MiB writers wait for send-buffer space, and two openers wait for stream credit. Both
    // kinds of waiter stay blocked until the peer acts.
    for (int i = 0; i < 2; ++i) {
      asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await first->send.write(pattern(1 << 20)));
        ++wrote;
      }, asio::detached);
      asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
        auto t = co_await dialed->connection->open_bi();
        EXPECT_TRUE(t);
        if (t) later.push_back(std::move(*t));
        ++opened;
      }, asio::detached);
    }
  }, asio::detached);
  ASSERT_TRUE(until([&] { return first.has_value(); }));
  io_.run_for(500ms);  // the window fills and acknowledgements stop
  // Neither writer nor opener may have gone on while the peer gives nothing. The next check also
  // limits how many handlers run in the following 300 ms.
  EXPECT_EQ(wrote + opened, 0);
  // Waiters that passed the wake-up on to each other would run thousands of handlers here.
  EXPECT_LT(io_.run_for(300ms), 200u);

  // The peer reads everything and gives credit for two more streams: all four go on.
  std::size_t read = 0;
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
    // Raising the total to 3 adds credit for the two waiting openers. Reading the first stream
    // frees send-buffer space for the two waiting writers.
    accepted->raise_limits(3, 0, 65536);
    auto s = co_await accepted->accept_bi();
    CO_ASSERT(s);
    std::vector<std::uint8_t> buf(1 << 16);
    for (;;) {
      auto n = co_await s->recv.read_some(buf);
      if (!n || *n == 0) break;
      read += *n;
    }
  }, asio::detached);
  EXPECT_TRUE(until([&] { return wrote == 2 && opened == 2; }));
  // Finishes the first stream so the server's read loop ends. The server then receives 32 MiB plus
  // two 1 MiB writes, 34 MiB in all.
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await first->send.finish()); },
                 asio::detached);
  EXPECT_TRUE(until([&] { return read == (std::size_t{34} << 20); })) << read;
  // Closes from the client and waits for the server to see it. The streams are then dropped before
  // let_go checks that everything winds down.
  dialed->connection->close(0, "");
  EXPECT_TRUE(until([&] { return accepted->close_info().has_value(); }));
  first.reset();
  later.clear();
  let_go(dialed, accepted, srv, cli);
}

// The acceptor waits on accept_bi with nothing arriving. It must use almost no handlers while
// idle, still see the first stream, and then see the close as an error that ends its loop.
TEST_F(TransportTest, AnIdleAcceptorSleepsYetSeesTheNextStreamAndTheEnd) {
  auto srv = server(server_cfg());
  auto cli = client();
  std::shared_ptr<quic::Connection> accepted;
  std::optional<transport::Connected> dialed;
  std::optional<quic::BiStream> opened;
  int streams = 0;
  bool ended = false;
  // Counts incoming bidirectional streams until accept_bi fails, which the close at the end
  // causes.
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
    accepted = co_await accept_one(*srv);
    CO_ASSERT(accepted);
    for (;;) {
      auto s = co_await accepted->accept_bi();
      if (!s) break;
      ++streams;
    }
    ended = true;
  }, asio::detached);
  dial(*cli, *srv, dialed);
  ASSERT_TRUE(until([&] { return dialed && accepted; }));
  // With nothing arriving, only the connections' timers run: an acceptor that woke itself
  // would run thousands of handlers here, even on a starved processor.
  EXPECT_LT(io_.run_for(300ms), 200u);

  // Writes 10 bytes without finishing. The stream is kept in `opened` so that dropping it does not
  // affect the count.
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
    auto s = co_await dialed->connection->open_bi();
    CO_ASSERT(s);
    EXPECT_TRUE(co_await s->send.write(pattern(10)));
    opened = std::move(*s);
  }, asio::detached);
  EXPECT_TRUE(until([&] { return streams == 1; }));
  // The close makes the pending accept_bi fail, which sets `ended`.
  dialed->connection->close(0, "");
  EXPECT_TRUE(until([&] { return ended; }));
  opened.reset();
  let_go(dialed, accepted, srv, cli);
}

// A process may stop its event loop while a connection is still closing (3 PTO against a slow
// or silent peer) and while coroutines wait on the connection: destroying the loop must release
// the endpoints, their connections and those coroutines, sockets included.
TEST(QuicTeardown, DestroyingTheLoopMidCloseReleasesEndpointsAndConnections) {
  // Uses no fixture. The io_context lives in an inner block, so its destruction can be observed
  // through weak pointers to both sockets.
  auto server_id = std::move(identity::generate_identity_pkcs8()->network);
  auto client_id = std::move(identity::generate_identity_pkcs8()->network);
  std::weak_ptr<quic::DatagramSocket> srv_sock, cli_sock;
  {
    asio::io_context io;
    auto sock = quic::UdpSocket::bind(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(sock);
    auto cfg = transport::server_config(server_id, kAlpn, {}, {6s}, {32, 65536, 65536});
    ASSERT_TRUE(cfg);
    auto srv = quic::Endpoint::create(io.get_executor(), *sock, std::move(*cfg));
    auto cli = transport::client_endpoint(io.get_executor(), client_id,
                                          {asio::ip::make_address("127.0.0.1"), 0}, kAlpn, {}, {6s});
    ASSERT_TRUE(cli);
    srv_sock = srv->socket();
    cli_sock = (*cli)->socket();
    bool up = false, silent = false;
    // The server coroutine holds srv by value. After accepting, it calls go_silent on the
    // connection and then parks on accept_bi, so its frame keeps both the endpoint and the
    // connection alive.
    asio::co_spawn(io, [&, srv]() -> asio::awaitable<void> {
      auto in = co_await srv->accept();
      CO_ASSERT(in);
      auto accepted = co_await in->accept();
      CO_ASSERT(accepted);
      (*accepted)->go_silent();
      silent = true;
      // Parked on the connection, holding it, until the loop goes.
      (void)co_await (*accepted)->accept_bi();
    }, asio::detached);
    // The client coroutine holds its endpoint by value and parks on a read of a stream that will
    // never get data.
    asio::co_spawn(io, [&, cli = *cli, to = srv->local_endpoint()]() -> asio::awaitable<void> {
      auto c = co_await transport::connect(*cli, to);
      CO_ASSERT(c);
      auto s = co_await c->connection->open_bi();
      CO_ASSERT(s);
      up = true;
      std::vector<std::uint8_t> buf(16);
      (void)co_await s->recv.read_some(buf);
    }, asio::detached);
    // Runs handlers one at a time until both coroutines have reached their parked state, for at
    // most 20 s.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!(up && silent) && std::chrono::steady_clock::now() < end) io.run_one_for(100ms);
    ASSERT_TRUE(up && silent);
    (*cli)->close(0, "bye");
    // Both endpoints start closing. poll() then runs only the handlers already ready, so the close
    // is started but not finished.
    srv->close(0, "bye");
    io.poll();
    // Confirms the io_context is destroyed while the close is still under way, which is the case
    // under test.
    EXPECT_GT((*cli)->connection_count(), 0u) << "the close should still be under way";
  }
  // Destroying io_context at the end of the block destroys the parked coroutine frames and their
  // endpoint handles. Only if that releases everything do the weak pointers expire.
  EXPECT_TRUE(srv_sock.expired());
  EXPECT_TRUE(cli_sock.expired());
}

// An endpoint on a multiplexer parks its receive loop in the multiplexer's own wake-up, which
// the loop's queues never see: destroying the loop must still release the endpoint and socket.
TEST(QuicTeardown, DestroyingTheLoopReleasesAnIdleEndpointOnAMultiplexer) {
  // Only a weak pointer to the multiplexer survives the block, so expiry after it shows that the
  // endpoint let go of it.
  std::weak_ptr<mux::Mux> mux_left;
  {
    asio::io_context io;
    auto m = mux::Mux::bind(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(m);
    // No server configuration is given, so the endpoint only runs its receive loop over the
    // multiplexer.
    auto ep = transport::make_endpoint(*m, std::nullopt);
    ASSERT_TRUE(ep);
    mux_left = *m;
    // 50 ms is enough for the receive loop to start and park. The loop's destruction must then
    // release it, the endpoint and the multiplexer.
    io.run_for(50ms);  // the receive loop is parked
  }
  EXPECT_TRUE(mux_left.expired());
}

}  // namespace
