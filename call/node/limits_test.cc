// The admission waits and the idle time-out at their real values, each waited for once.
#include <gtest/gtest.h>

#include "call/node/testing/fixture.h"

namespace call::node::testing {
namespace {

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

}  // namespace
}  // namespace call::node::testing
