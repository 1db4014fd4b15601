// The admission waits, the dial's answer wait and the idle time-out at their real values, each waited for once.
#include <gtest/gtest.h>

#include "call/node/dial.h"
#include "call/node/testing/fixture.h"

namespace call::node::testing {
namespace {

// Uses default_config rather than the fixture's config so every wait keeps its default value; only
// the bind is moved to loopback.
class LimitsTest : public NodeFixture {
 protected:
  NodeConfig config() {
    NodeConfig c = default_config(std::string(kCall), token);
    c.bind = {asio::ip::make_address("127.0.0.1"), 0};
    return c;
  }
  static Duration since(Clock::time_point t) {
    return std::chrono::duration_cast<Duration>(Clock::now() - t);
  }
};

TEST_F(LimitsTest, NoControlStreamIsReleasedAfterTenSeconds) {
  start_node(config());
  run([&]() -> asio::awaitable<void> {
    // A raw dial only connects; the test then waits for the node's 10 s control wait to release
    // the connection.
    auto p = co_await RawPeer::dial(addr());
    if (!p) co_return;
    const auto at = Clock::now();
    const auto info = co_await p->closed(12s);
    EXPECT_TRUE(info);
    EXPECT_GE(since(at), 9500ms);
    EXPECT_LE(since(at), 10500ms);
    EXPECT_TRUE(log.has("llamada: entrada fallida: sin control"));
    co_await p->shut();
  });
}

TEST_F(LimitsTest, NoGreetingIsReleasedFiveSecondsAfterTheStream) {
  start_node(config());
  run([&]() -> asio::awaitable<void> {
    auto p = co_await dial();
    if (!p) co_return;
    // Two bytes do not complete a frame, so the node is still waiting for the greeting.
    const base::Bytes half_a_length = {0, 0};
    co_await p->write_raw(half_a_length);
    const auto at = Clock::now();
    const auto info = co_await p->closed(8s);
    EXPECT_TRUE(info);
    EXPECT_GE(since(at), 4500ms);
    EXPECT_LE(since(at), 5500ms);
    EXPECT_TRUE(log.has("llamada: entrada fallida: sin saludo"));
    co_await p->shut();
  });
}

TEST_F(LimitsTest, ASilentPeerLeavesByTheIdleTimeout) {
  NodeConfig c = config();
  // A ping period of one hour means no pings are sent, so the default 6 s idle time-out is what
  // ends the peer.
  c.timings.ping_period = 1h;
  start_node(std::move(c));
  run([&]() -> asio::awaitable<void> {
    auto p = co_await joined();
    if (!p) co_return;
    p->go_silent();
    const auto at = Clock::now();
    const auto left = co_await next<Left>(9s);
    EXPECT_EQ(left ? left->reason : "", "timeout");
    EXPECT_GE(since(at), 5500ms);
    EXPECT_LE(since(at), 7500ms);
    EXPECT_TRUE(log.has("llamada: sale #1: timeout"));
    co_await p->shut();
  });
}

// The door reads the hello and stays silent: the join gives up 6 s after writing it.
TEST_F(LimitsTest, ADoorSilentAfterTheHelloIsGivenUpAfterSixSeconds) {
  start_node(config());
  run([&]() -> asio::awaitable<void> {
    auto d = RawDoor::open(io.get_executor());
    if (!d) co_return;
    auto door_side = [&]() -> asio::awaitable<std::optional<Clock::time_point>> {
      auto p = co_await d->accept();
      if (!p) co_return std::nullopt;
      auto hello = co_await p->read_frame();
      // The clock starts when the hello has been read, matching where connect_and_greet starts its
      // answer timer.
      const auto at = Clock::now();
      EXPECT_TRUE(hello);
      (void)co_await p->closed(8s);
      co_return at;
    };
    using namespace asio::experimental::awaitable_operators;
    std::vector<udp::endpoint> at = {d->addr()};
    auto joining = [&]() -> asio::awaitable<std::pair<DialResult, Clock::time_point>> {
      auto r = co_await node::join(*node->node, d->device(), at);
      co_return std::pair{std::move(r), Clock::now()};
    };
    auto [joined, hello_at] = co_await (joining() && door_side());
    EXPECT_FALSE(joined.first);
    if (!joined.first) {
      EXPECT_EQ(joined.first.error().display(), "unreachable: sin respuesta al saludo");
    }
    EXPECT_TRUE(hello_at);
    if (hello_at) {
      // A window of ±300 ms around the default 6 s answer wait.
      EXPECT_GE(joined.second - *hello_at, 5700ms);
      EXPECT_LE(joined.second - *hello_at, 6300ms);
    }
    d->close();
  });
}

}  // namespace
}  // namespace call::node::testing
