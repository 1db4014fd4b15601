// The direct attempt's own limit, waited for in full: a port that never answers.
#include <gtest/gtest.h>

#include "screen/relay/attempt.h"
#include "screen/relay/test_support.h"

namespace {

using namespace relay_test;

// A bound UDP socket that is never read stands as the target, so the handshake gets no reply and
// the attempt can only end at its limit, failing with the address followed by "no contesta".
TEST(DirectLimitTest, ASilentPortFailsSixSecondsAfterTheStartDelay) {
  asio::io_context io;
  udp::socket silent(io, ep("127.0.0.1:0"));
  const auto target = silent.local_endpoint();
  auto id = new_identity();
  auto client = Listener::make(io, id, "127.0.0.1:0");
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration took{};
  ASSERT_TRUE(run(io, [&]() -> asio::awaitable<void> {
    auto out = co_await screen::relay::direct_attempt(120ms, target, client.endpoint, new_identity().public_key);
    took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(out.result);
    if (!out.result) {
      EXPECT_EQ(out.result.error().display(), text_of(target) + " no contesta");
    }
    co_await client.shut();
  }));
  // The expected 6.12 s is the 120 ms start delay passed to direct_attempt plus the six-second
  // limit; the 0.3 s margin allows for timer and scheduling drift.
  EXPECT_NEAR(std::chrono::duration<double>(took).count(), 6.12, 0.3);
}

}  // namespace
