// The relayed attempt's own limit, waited for in full: a channel that never answers.
#include <gtest/gtest.h>

#include "screen/relay/attempt.h"
#include "screen/relay/test_support.h"

namespace {

using namespace relay_test;

// With no timings passed, the attempt must give up after its full limit, 10s as in relayed_limit's
// default. It must report the relay's address as not answering and remove the route it added.
TEST(RelayedLimitTest, AnUnansweredChannelFailsAfterTenSecondsAndLeavesNoRoute) {
  asio::io_context io;
  auto id = new_identity();
  auto client = Listener::make(io, id, "127.0.0.1:0");
  // The receiver is held but never read, so nothing ever answers on channel 3.
  auto [sender, receiver] = mux::relay_queue(io.get_executor());
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration took{};
  ASSERT_TRUE(run(io, [&]() -> asio::awaitable<void> {
    auto out = co_await screen::relay::relayed_attempt(0ms, client.mux, sender, client.endpoint, 3,
                                                        new_identity().public_key);
    took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(out.result);
    if (!out.result) {
      EXPECT_EQ(out.result.error().display(), "240.0.0.1:443 no contesta");
    }
    // Checked before shut, right after the failed attempt.
    EXPECT_EQ(client.mux->route_count(), 0u);
    co_await client.shut();
  }));
  // ± 0.3s around the 10s limit leaves room for a loaded machine's timer.
  EXPECT_NEAR(std::chrono::duration<double>(took).count(), 10.0, 0.3);
}

}  // namespace
