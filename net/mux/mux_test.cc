// The multiplexer: synthetic relay addresses, the relay and socket paths, route expiry, and
// two QUIC endpoints talking through a relay shim over synthetic addresses.
#include "net/mux/mux.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/identity/generate.h"
#include "net/transport/transport.h"

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

udp::endpoint ep(const char* addr, unsigned short port) {
  return {asio::ip::make_address(addr), port};
}

// Suspends only the calling coroutine. The tests use it both as a pause and as the losing side of
// `||` races that bound a receive or an idle wait.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

class MuxTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a fresh loopback port on each call, so two Muxes can be bound in
  // one test.
  std::shared_ptr<mux::Mux> bind() {
    auto m = mux::Mux::bind(io_.get_executor(), ep("127.0.0.1", 0));
    EXPECT_TRUE(m);
    return *m;
  }
  // Runs the io_context until `body` is done.
  void run(std::function<asio::awaitable<void>()> body, std::chrono::seconds limit = 60s) {
    // The completion handler sets done on normal return and on exception alike, so
    // ASSERT_TRUE(done) fails only when the time limit runs out first.
    bool done = false;
    asio::co_spawn(io_, body(), [&](std::exception_ptr) { done = true; });
    // After a previous run_for the io_context counts as stopped, and without restart a later run
    // would return immediately.
    io_.restart();
    io_.run_for(limit);
    ASSERT_TRUE(done);
  }
  // Calls try_receive until it yields nothing, without waiting, so the test counts exactly what a
  // synchronous try_send queued.
  std::vector<mux::RelayItem> drain(mux::RelayReceiver& r) {
    std::vector<mux::RelayItem> out;
    while (auto item = r.try_receive()) out.push_back(std::move(*item));
    return out;
  }
  asio::io_context io_;
};

struct SyntheticCase {
  const char* addr;
  bool synthetic;
};
class SyntheticTest : public ::testing::TestWithParam<SyntheticCase> {};
TEST_P(SyntheticTest, RecognisesRelayAddressesOnSend) {
  EXPECT_EQ(mux::is_synthetic(ep(GetParam().addr, 443)), GetParam().synthetic);
}
INSTANTIATE_TEST_SUITE_P(Table, SyntheticTest,
                         ::testing::Values(SyntheticCase{"240.0.0.1", true},
                                           SyntheticCase{"255.255.255.254", true},
                                           SyntheticCase{"255.255.255.255", false},
                                           SyntheticCase{"239.255.255.255", false},
                                           SyntheticCase{"127.0.0.1", false},
                                           SyntheticCase{"::ffff:240.0.0.1", true},
                                           SyntheticCase{"::ffff:255.255.255.255", false},
                                           SyntheticCase{"::1", false}));

struct DestinationCase {
  const char* addr;
  bool forbidden;
};
class ForbiddenDestinationTest : public ::testing::TestWithParam<DestinationCase> {};
TEST_P(ForbiddenDestinationTest, BroadcastUnspecifiedAndMulticastAreForbidden) {
  EXPECT_EQ(mux::is_forbidden_destination(ep(GetParam().addr, 9)), GetParam().forbidden);
}
INSTANTIATE_TEST_SUITE_P(Table, ForbiddenDestinationTest,
                         ::testing::Values(DestinationCase{"255.255.255.255", true},
                                           DestinationCase{"0.0.0.0", true},
                                           DestinationCase{"224.0.0.0", true},
                                           DestinationCase{"239.255.255.255", true},
                                           DestinationCase{"223.255.255.255", false},
                                           DestinationCase{"240.0.0.1", false},
                                           DestinationCase{"255.255.255.254", false},
                                           DestinationCase{"192.0.2.7", false},
                                           DestinationCase{"::ffff:255.255.255.255", true},
                                           DestinationCase{"::ffff:224.0.0.1", true},
                                           DestinationCase{"::ffff:0.0.0.0", true},
                                           DestinationCase{"::ffff:192.0.2.7", false},
                                           DestinationCase{"::1", false}));

TEST_F(MuxTest, RelayRoutesFollowTheEdgeCases) {
  auto m = bind();
  auto [s1, r1] = mux::relay_queue(io_.get_executor());
  auto [s2, r2] = mux::relay_queue(io_.get_executor());
  // First addresses, and a known channel keeping its address without a new number.
  EXPECT_EQ(m->relay_addr(10, s1), ep("240.0.0.1", 443));
  EXPECT_EQ(m->relay_addr(20, s2), ep("240.0.0.2", 443));
  EXPECT_EQ(m->relay_addr(10, s2), ep("240.0.0.1", 443));
  auto [s3, r3] = mux::relay_queue(io_.get_executor());
  EXPECT_EQ(m->relay_addr(30, s3), ep("240.0.0.3", 443));

  // Sends: a segmented batch becomes relay items; segment size 0 counts as 1; unknown or
  // IPv4-mapped synthetic destinations are dropped with success.
  std::vector<std::uint8_t> batch(3000, 0x41);
  // 3000 bytes with segment size 1200 split as 1200 + 1200 + 600, giving three items. They arrive
  // in r1, so the later relay_addr(10, s2) did not replace the route's first sender.
  EXPECT_TRUE(*m->try_send({ep("240.0.0.1", 443), batch, 1200}));
  auto items = drain(r1);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].channel, 10u);
  EXPECT_EQ(items[0].bytes.size(), 1200u);
  EXPECT_EQ(items[1].bytes.size(), 1200u);
  EXPECT_EQ(items[2].bytes.size(), 600u);
  // A 3-byte batch with segment size 0 yields three 1-byte items.
  EXPECT_TRUE(*m->try_send({ep("240.0.0.1", 443), std::span(batch).first(3), 0}));
  EXPECT_EQ(drain(r1).size(), 3u);
  EXPECT_TRUE(*m->try_send({ep("240.0.0.9", 443), batch, std::nullopt}));
  EXPECT_TRUE(*m->try_send({ep("::ffff:240.0.0.1", 443), batch, std::nullopt}));
  EXPECT_TRUE(drain(r1).empty());

  // Deliveries: queued until 8192, the rest dropped; unknown channels dropped.
  std::vector<std::uint8_t> d(100, 0x42);
  // 8193 deliveries of 100 bytes to channel 20 fill the incoming queue to its limit. The extra
  // delivery and the one to the unknown channel 99 are dropped without error.
  for (int i = 0; i < 8193; ++i) m->deliver(20, d);
  m->deliver(99, d);
  EXPECT_EQ(m->queued_count(), mux::kIncomingQueueMax);

  // Expiry: idle for exactly the limit survives, longer goes, a future last use counts as 0.
  auto [s5, r5] = mux::relay_queue(io_.get_executor());
  // before and after bracket the moment route 50 gets its last-use stamp, so the checks can pick a
  // "now" on either side without knowing the exact stamp.
  const auto before = mux::Clock::now();
  m->relay_addr(50, s5);
  const auto after = mux::Clock::now();
  // The older routes go; the new one, idle at most exactly the limit, stays.
  EXPECT_EQ(m->expire_idle(120s, before + 120s), 3u);
  EXPECT_EQ(m->route_count(), 1u);
  EXPECT_EQ(m->expire_idle(120s, before - 1h), 0u);  // last used in the future: idle 0
  // after + 120 s + 1 ns exceeds route 50's idle limit by at least 1 ns.
  EXPECT_EQ(m->expire_idle(120s, after + 120s + 1ns), 1u);
  EXPECT_EQ(m->route_count(), 0u);
  EXPECT_TRUE(*m->try_send({ep("240.0.0.2", 443), batch, std::nullopt}));
  EXPECT_TRUE(drain(r2).empty());

  // Removing a route: sends and deliveries for it are dropped.
  auto [s4, r4] = mux::relay_queue(io_.get_executor());
  // Channel 40 gets a fresh number, and its route is removed by address right away.
  const auto a4 = m->relay_addr(40, s4);
  m->remove_relay_addr(a4);
  EXPECT_TRUE(*m->try_send({a4, batch, std::nullopt}));
  EXPECT_TRUE(drain(r4).empty());
  const auto queued = m->queued_count();
  m->deliver(40, d);
  // The unchanged count shows the delivery to the removed channel 40 was dropped.
  EXPECT_EQ(m->queued_count(), queued);
}

TEST_F(MuxTest, AfterTheCounterWrapsTheReplacedChannelIsForgotten) {
  auto m = bind();
  auto [s1, r1] = mux::relay_queue(io_.get_executor());
  auto [s2, r2] = mux::relay_queue(io_.get_executor());
  EXPECT_EQ(m->relay_addr(1, s1), ep("240.0.0.1", 443));
  // The new number's low 28 bits equal those of channel 1's number, so channel 2 takes over
  // 240.0.0.1. The route count stays 1 because the address holds one route.
  m->set_counter_for_test(0x10000000u);  // the next number is 0x10000001: low 28 bits 1
  EXPECT_EQ(m->relay_addr(2, s2), ep("240.0.0.1", 443));
  EXPECT_EQ(m->route_count(), 1u);
  std::vector<std::uint8_t> d(10, 0x41);
  m->deliver(1, d);  // the old channel no longer reaches the address
  EXPECT_EQ(m->queued_count(), 0u);
  m->deliver(2, d);
  EXPECT_EQ(m->queued_count(), 1u);
  m->set_counter_for_test(0x0FFFFFFFu);  // low 28 bits 0 after the increment: 1 instead
  auto [s3, r3] = mux::relay_queue(io_.get_executor());
  EXPECT_EQ(m->relay_addr(3, s3), ep("240.0.0.1", 443));
}

TEST_F(MuxTest, ReceivingReturnsRelayedFirstAndKeepsOnlyQuicFromTheSocket) {
  run([&]() -> asio::awaitable<void> {
    auto m = bind();
    auto [s1, r1] = mux::relay_queue(io_.get_executor());
    const auto addr = m->relay_addr(5, s1);
    udp::socket peer(io_, ep("127.0.0.1", 0));
    auto send = [&](std::vector<std::uint8_t> bytes) {
      peer.send_to(asio::buffer(bytes), m->local_endpoint());
    };
    // The socket datagram is sent before the relayed one, yet the first receive below returns only
    // the relayed one.
    send({0x41, 1, 2});
    std::vector<std::uint8_t> relayed(50, 0x43);
    m->deliver(5, relayed);
    std::vector<std::vector<std::uint8_t>> storage(8, std::vector<std::uint8_t>(2048));
    std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
    std::vector<quic::RecvMeta> meta(8);
    // n == 1, a source equal to the synthetic address, and len equal to stride at 50 mark one
    // unsegmented relayed datagram returned on its own.
    auto n = co_await m->recv_batch(bufs, meta);
    EXPECT_TRUE(n && *n == 1);
    EXPECT_EQ(meta[0].source, addr);
    EXPECT_EQ(meta[0].len, 50u);
    EXPECT_EQ(meta[0].stride, 50u);
    // A STUN-looking datagram and one whose later segment fails the test are not QUIC.
    send({0x00, 1, 1, 1});
    send({0x22, 2, 2, 2});
    send({0x42, 3});
    // The pause lets all three datagrams reach the socket before receiving, so the non-QUIC count
    // is complete when checked.
    co_await sleep_for(50ms);
    std::size_t got = 0;
    std::vector<std::uint8_t> firsts;
    // Expected are the leftover 0x41 and 0x42; 0x00 and 0x22 lack bit 0x40 and are counted
    // instead. The 2 s race ends the loop if fewer arrive.
    while (got < 2) {
      auto k = co_await (m->recv_batch(bufs, meta) || sleep_for(2s));
      if (k.index() == 1) break;
      auto& r = std::get<0>(k);
      EXPECT_TRUE(r);
      for (std::size_t i = 0; r && i < *r; ++i) firsts.push_back(storage[i][0]);
      got += r ? *r : 0;
    }
    EXPECT_EQ(firsts, (std::vector<std::uint8_t>{0x41, 0x42}));
    EXPECT_EQ(m->non_quic_count(), 2u);
    // With stride 2 the buffer holds segments at offsets 0 and 2. A 0x00 at offset 2 fails the
    // whole buffer, while 0x40 there passes. With stride 0 only the first byte decides.
    EXPECT_FALSE(mux::is_quic(std::vector<std::uint8_t>{0x41, 0, 0x00, 0}, 2));
    EXPECT_TRUE(mux::is_quic(std::vector<std::uint8_t>{0x41, 0, 0x40, 0}, 2));
    EXPECT_TRUE(mux::is_quic(std::vector<std::uint8_t>{0x41, 0, 0x00, 0}, 0));
  });
}

TEST_F(MuxTest, QuicThroughARelayShimOverSyntheticAddresses) {
  auto server_id = std::move(identity::generate_identity_pkcs8()->network);
  auto client_id = std::move(identity::generate_identity_pkcs8()->network);
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ma = bind(), mb = bind();
    auto [sa, ra] = mux::relay_queue(ex);
    auto [sb, rb] = mux::relay_queue(ex);
    // Both Muxes map channel 7, each to its own queue. The client dials A's synthetic address for
    // it, and the shims carry the traffic to B's route for the same channel.
    const auto b_seen_from_a = ma->relay_addr(7, sa);
    mb->relay_addr(7, sb);
    // The shims own their receivers and see the other Mux weakly, so that they end when the
    // Muxes go (their routes hold the senders).
    struct Counts {
      std::size_t crossing = 0, without_bit = 0;
    };
    auto counts = std::make_shared<Counts>();
    // Forwards each item from one Mux's relay queue into the other Mux's incoming path under the
    // same channel. It ends when receive yields nothing, once the sending Mux has released its
    // routes. It drops items once the target Mux is gone.
    auto shim = [](mux::RelayReceiver from, std::weak_ptr<mux::Mux> to,
                   std::shared_ptr<Counts> counts) -> asio::awaitable<void> {
      while (auto item = co_await from.receive()) {
        ++counts->crossing;
        // Counts relayed datagrams that are empty or lack bit 0x40; none are expected.
        if (item->bytes.empty() || !(item->bytes[0] & 0x40)) ++counts->without_bit;
        if (auto m = to.lock()) m->deliver(item->channel, item->bytes);
      }
    };
    asio::co_spawn(ex, shim(std::move(ra), mb, counts), asio::detached);
    asio::co_spawn(ex, shim(std::move(rb), ma, counts), asio::detached);

    auto scfg = transport::server_config(server_id, "vokra-call/1", {}, {6s}, {32, 65536, 65536});
    EXPECT_TRUE(scfg);
    // The server endpoint sits on B, and the client endpoint on A with no server configuration.
    auto server = transport::make_endpoint(mb, std::move(*scfg));
    auto client = transport::make_endpoint(ma, std::nullopt);
    auto ccfg = transport::client_config(client_id, "vokra-call/1", {}, {6s});
    (*client)->set_default_client_config(*ccfg);
    asio::co_spawn(ex,
                   [&]() -> asio::awaitable<void> {
                     // Echo side: accept one connection and one bidirectional stream, write back
                     // each read until end of stream or error, finish its send half, then wait for
                     // the connection to close.
                     auto in = co_await (*server)->accept();
                     auto c = co_await in->accept();
                     EXPECT_TRUE(c);
                     if (!c) co_return;
                     (*c)->raise_limits(4, 4, 33554432);
                     auto s = co_await (*c)->accept_bi();
                     std::vector<std::uint8_t> buf(65536);
                     for (;;) {
                       auto n = co_await s->recv.read_some(buf);
                       if (!n || *n == 0) break;
                       (void)co_await s->send.write(std::span<const std::uint8_t>(buf.data(), *n));
                     }
                     (void)co_await s->send.finish();
                     co_await (*c)->closed();
                   },
                   asio::detached);
    auto conn = co_await transport::connect(**client, b_seen_from_a);
    EXPECT_TRUE(conn) << conn.error().display();
    if (!conn) {
      (*server)->close(0, "");
      co_return;
    }
    // The authenticated key must be the server identity's public key, and the peer's address is
    // the synthetic one, not a loopback socket address.
    EXPECT_EQ(conn->key, server_id.public_key);
    EXPECT_EQ(conn->connection->remote_address(), b_seen_from_a);
    // Non-QUIC datagrams on the real sockets never reach QUIC.
    udp::socket stray(io_, ep("127.0.0.1", 0));
    // Two junk datagrams per Mux, with first bytes 0x00 and 0x22, account for each Mux's non-QUIC
    // count of 2 checked at the end.
    for (std::uint8_t first : {0x00, 0x22}) {
      std::vector<std::uint8_t> junk(40, first);
      stray.send_to(asio::buffer(junk), ma->local_endpoint());
      stray.send_to(asio::buffer(junk), mb->local_endpoint());
    }
    auto s = co_await conn->connection->open_bi();
    EXPECT_TRUE(s);
    // 16 MiB goes out as sixteen 1 MiB writes. The byte pattern i*31 (mod 256) varies within a
    // chunk, so misplaced data is caught.
    const std::size_t total = 16u << 20;
    std::vector<std::uint8_t> chunk(1 << 20);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 31);
    std::size_t back = 0;
    bool intact = true;
    asio::co_spawn(ex,
                   [&, st = &s->recv]() -> asio::awaitable<void> {
                     std::vector<std::uint8_t> buf(65536);
                     for (;;) {
                       auto n = co_await st->read_some(buf);
                       if (!n || *n == 0) break;
                       for (std::size_t i = 0; i < *n; ++i)
                         if (buf[i] != chunk[(back + i) % chunk.size()]) intact = false;
                       back += *n;
                     }
                   },
                   asio::detached);
    for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
      EXPECT_TRUE(co_await s->send.write(chunk));
    }
    EXPECT_TRUE(co_await s->send.finish());
    // Waits up to 3000 × 10 ms = 30 s for the full echo.
    for (int i = 0; i < 3000 && back < total; ++i) co_await sleep_for(10ms);
    EXPECT_EQ(back, total);
    EXPECT_TRUE(intact);
    EXPECT_GT(counts->crossing, 1000u);
    EXPECT_EQ(counts->without_bit, 0u);
    EXPECT_EQ(ma->non_quic_count(), 2u);
    EXPECT_EQ(mb->non_quic_count(), 2u);
    conn->connection->close(0, "done");
    // Closing is followed by a bounded wait for the client endpoint to go idle, capped at 2 s.
    co_await ((*client)->wait_idle() || sleep_for(2s));
  });
}

}  // namespace
