// A host and a viewer meet through a real test-relay process; QUIC then runs over the relayed
// channel between their two Muxes: the viewer dials the synthetic address of its side of the
// channel, both ends see the other's key, and 4 MiB come back intact.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/identity/generate.h"
#include "net/internet/testing/test_relay.h"
#include "net/transport/transport.h"

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Timer on the running executor, used both for polling and as a timeout branch.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(MeetingTest, QuicThroughTheRelayEchoesFourMebibytes) {
  auto relay = internet::testing::TestRelay::start();
  ASSERT_TRUE(relay) << relay.error().display();
  // Two distinct identities let each end check that it saw the other's key.
  auto host_id = std::move(identity::generate_identity_pkcs8()->network);
  auto viewer_id = std::move(identity::generate_identity_pkcs8()->network);
  asio::io_context io;
  // Port 0 gives each Mux its own ephemeral loopback port.
  const udp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  bool done = false;
  // The whole test runs in one coroutine on io. done is set only on its last line, so it proves
  // the scenario finished within run_for.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto host_mux = *mux::Mux::bind(ex, loopback);
    auto viewer_mux = *mux::Mux::bind(ex, loopback);
    // meet joins the host (allowing the viewer's key digest) and then the viewer. It returns each
    // side's channel and the synthetic peer address.
    auto meeting = co_await internet::testing::meet(**relay, host_id, host_mux, viewer_id, viewer_mux);
    EXPECT_TRUE(meeting) << meeting.error().display();
    if (!meeting) co_return;
    EXPECT_EQ(meeting->host.chan, meeting->viewer.chan);
    // The first channel of a fresh Mux takes its first synthetic address.
    EXPECT_EQ(meeting->viewer.peer, udp::endpoint(asio::ip::make_address("240.0.0.1"), 443));

    // Host-side QUIC server on the host Mux; it uses the same protocol text as the client config
    // below.
    auto scfg = transport::server_config(host_id, "vokra-call/1", {}, {6s}, {32, 65536, 65536});
    auto server = *transport::make_endpoint(host_mux, std::move(*scfg));
    auto client = *transport::make_endpoint(viewer_mux, std::nullopt);
    client->set_default_client_config(*transport::client_config(viewer_id, "vokra-call/1", {}, {6s}));
    std::optional<crypto::PublicKey> seen_by_host;
    // Echo task: one incoming, one connection, one bidirectional stream. Each chunk read is
    // written back until a read fails or returns 0. It then finishes its send side and waits for
    // the connection to close.
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      auto in = co_await server->accept();
      if (!in) co_return;
      auto c = co_await in->accept();
      EXPECT_TRUE(c);
      if (!c) co_return;
      if (auto k = transport::peer_key(**c)) seen_by_host = *k;
      auto s = co_await (*c)->accept_bi();
      std::vector<std::uint8_t> buf(65536);
      for (;;) {
        auto n = co_await s->recv.read_some(buf);
        if (!n || *n == 0) break;
        (void)co_await s->send.write(std::span<const std::uint8_t>(buf.data(), *n));
      }
      (void)co_await s->send.finish();
      co_await (*c)->closed();
    }, asio::detached);

    // Dialling the synthetic address sends QUIC packets through the viewer Mux over the relay
    // channel.
    auto conn = co_await transport::connect(*client, meeting->viewer.peer);
    EXPECT_TRUE(conn) << conn.error().display();
    if (!conn) co_return;
    EXPECT_EQ(conn->key, host_id.public_key);
    auto s = co_await conn->connection->open_bi();
    EXPECT_TRUE(s);
    if (!s) co_return;
    constexpr std::size_t kTotal = 4u << 20;
    std::vector<std::uint8_t> data(kTotal);
    // Example: data[8] = (8*131)>>3 = 131, data[16] = 2096>>3 = 262, truncated to 6.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i * 131) >> 3);
    std::vector<std::uint8_t> back;
    bool reader_done = false;
    // Reading runs concurrently with the writes below, so echoed data is drained while the 4 MiB
    // are still being sent. The stream is captured by pointer.
    asio::co_spawn(ex, [&, st = &s->recv]() -> asio::awaitable<void> {
      std::vector<std::uint8_t> buf(65536);
      for (;;) {
        auto n = co_await st->read_some(buf);
        if (!n || *n == 0) break;
        back.insert(back.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      reader_done = true;
    }, asio::detached);
    // 4 MiB in 256 KiB slices is 16 writes.
    for (std::size_t at = 0; at < kTotal; at += 256 * 1024) {
      EXPECT_TRUE(co_await s->send.write(std::span<const std::uint8_t>(data).subspan(at, 256 * 1024)));
    }
    EXPECT_TRUE(co_await s->send.finish());
    // Polls up to 6000 × 10 ms = 60 s for the reader to see end of stream.
    for (int i = 0; i < 6000 && !reader_done; ++i) co_await sleep_for(10ms);
    EXPECT_TRUE(reader_done);
    EXPECT_EQ(back.size(), kTotal);
    EXPECT_TRUE(back == data);
    EXPECT_EQ(seen_by_host, viewer_id.public_key);
    conn->connection->close(0, "done");
    // Waits for the client to go idle or for 2 s, whichever comes first.
    co_await (client->wait_idle() || sleep_for(2s));
    server->close(0, "");
    done = true;
  }, asio::detached);
  // 120 s bounds the whole test; done stays false if the coroutine did not finish in time.
  io.run_for(120s);
  EXPECT_TRUE(done);
}

}  // namespace
