// Single attempts on loopback: another device at the address, the relayed path through a real
// test-relay, a relayed channel that never answers (short limit), and a dial to an endpoint
// that does not accept.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "net/internet/testing/test_relay.h"
#include "screen/relay/attempt.h"
#include "screen/relay/test_support.h"

namespace {

using namespace relay_test;
using screen::relay::PathKind;

// Two fresh identities per test: host_id_ is the key the attempts expect, and viewer_id_ belongs
// to the dialling side.
class AttemptTest : public ::testing::Test {
 protected:
  asio::io_context io_;
  identity::Identity viewer_id_ = new_identity();
  identity::Identity host_id_ = new_identity();
};

// A listener with a third identity sits at the target, so the handshake succeeds but the key check
// fails.
TEST_F(AttemptTest, AnotherDeviceIsClosedAsTheWrongPeer) {
  auto other_id = new_identity();
  auto server = Listener::make(io_, other_id, "127.0.0.1:0");
  auto client = Listener::make(io_, viewer_id_, "127.0.0.1:0");
  std::optional<quic::CloseInfo> seen;
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    // The detached server side accepts the dial and records how the viewer closes it.
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      auto in = co_await server.endpoint->accept();
      if (!in) co_return;
      auto c = co_await in->accept();
      if (c) seen = co_await (*c)->closed();
    }, asio::detached);
    const auto target = server.mux->local_endpoint();
    auto out = co_await screen::relay::direct_attempt(0ms, target, client.endpoint, host_id_.public_key);
    EXPECT_EQ(out.path, PathKind::direct);
    EXPECT_FALSE(out.result);
    if (!out.result) {
      EXPECT_EQ(out.result.error().display(), "en " + text_of(target) + " hay otro aparato");
    }
    // The close reaches the server asynchronously after direct_attempt returns. This polls up to
    // 200 × 10 ms = 2 s for it.
    for (int i = 0; i < 200 && !seen; ++i) co_await screen::relay::sleep_for(10ms);
    co_await server.shut();
    co_await client.shut();
  }));
  ASSERT_TRUE(seen);
  // The close is an application close carrying code 1 and reason "wrong peer", the values of
  // kWrongPeerCode and kWrongPeerReason.
  EXPECT_EQ(seen->kind, quic::CloseInfo::Kind::application);
  EXPECT_EQ(seen->code, 1u);
  EXPECT_EQ(seen->reason, "wrong peer");
}

TEST_F(AttemptTest, RelayedAttemptConnectsThroughTheRelayAndKeepsItsRoute) {
  auto relay = internet::testing::TestRelay::start();
  ASSERT_TRUE(relay) << relay.error().display();
  auto host = Listener::make(io_, host_id_, "127.0.0.1:0");
  auto viewer = Listener::make(io_, viewer_id_, "127.0.0.1:0");
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    // meet pairs host and viewer at the relay. Its result supplies the viewer's signal session and
    // channel number for the relayed attempt.
    auto meeting = co_await internet::testing::meet(**relay, host_id_, host.mux, viewer_id_, viewer.mux);
    EXPECT_TRUE(meeting) << meeting.error().display();
    if (!meeting) co_return;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      auto in = co_await host.endpoint->accept();
      if (!in) co_return;
      auto c = co_await in->accept();
      if (c) (void)co_await (*c)->closed();
    }, asio::detached);
    // The channel already has its address: the attempt dials that same one.
    auto out = co_await screen::relay::relayed_attempt(0ms, viewer.mux, meeting->viewer.signal.data_sender(),
                                                        viewer.endpoint, meeting->viewer.chan, host_id_.public_key);
    EXPECT_EQ(out.path, PathKind::relayed);
    EXPECT_TRUE(out.result) << out.result.error().display();
    if (out.result) {
      EXPECT_EQ(out.result->key, host_id_.public_key);
      // The remote address is the Mux's synthetic one, which shows the connection runs over the
      // relay channel rather than straight to the host's socket.
      EXPECT_EQ(out.result->connection->remote_address(), ep("240.0.0.1:443"));
    }
    // The route is still there after a success: only failures remove it.
    EXPECT_EQ(viewer.mux->route_count(), 1u);
    co_await host.shut();
    co_await viewer.shut();
  }));
}

TEST_F(AttemptTest, AnUnansweredRelayedAttemptRemovesItsRoute) {
  auto viewer = Listener::make(io_, viewer_id_, "127.0.0.1:0");
  // A bare relay queue with no relay behind it, so datagrams put into the channel reach nobody and
  // only the limit can end the attempt.
  auto [sender, receiver] = mux::relay_queue(io_.get_executor());
  screen::relay::Timings quick;
  // 400 ms instead of the 10 s default keeps the test short.
  quick.relayed_limit = 400ms;
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    auto out = co_await screen::relay::relayed_attempt(0ms, viewer.mux, sender, viewer.endpoint, 9,
                                                        host_id_.public_key, quick);
    EXPECT_FALSE(out.result);
    if (!out.result) {
      EXPECT_EQ(out.result.error().display(), "240.0.0.1:443 no contesta");
    }
    // Zero routes left: the failed attempt removed the address it had registered.
    EXPECT_EQ(viewer.mux->route_count(), 0u);
    co_await viewer.shut();
  }));
  EXPECT_TRUE(receiver.try_receive());  // the dial did go out through the channel
}

// An endpoint made without server configuration never answers a handshake, so only try_peer's 700
// ms limit ends the dial.
TEST_F(AttemptTest, AnEndpointWithoutServerConfigurationRefusesDials) {
  auto dial_only_mux = *mux::Mux::bind(io_.get_executor(), ep("127.0.0.1:0"));
  auto dial_only = *transport::make_endpoint(dial_only_mux, std::nullopt);
  auto client = Listener::make(io_, viewer_id_, "127.0.0.1:0");
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    const auto target = dial_only_mux->local_endpoint();
    auto r = co_await screen::relay::try_peer(client.endpoint, target, host_id_.public_key, 700ms);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().display(), text_of(target) + " no contesta");
    }
    // The dial-only endpoint took in no connection at all.
    EXPECT_EQ(dial_only->incoming_count(), 0u);
    co_await client.shut();
    // The dial-only endpoint is closed and waited on until idle before the last reference goes,
    // all inside the run.
    dial_only->close(0, "");
    co_await dial_only->wait_idle();
    dial_only.reset();
  }));
}

}  // namespace
