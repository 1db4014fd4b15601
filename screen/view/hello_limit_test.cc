// The real wait for the host's answer to the hello, waited for once.
#include <gtest/gtest.h>

#include "screen/view/test_support.h"

namespace {

using namespace view_test;

class HelloLimitTest : public ViewFixture {};

// The host reads the hello and answers nothing, so connect must end with the hello's timeout; the
// wait is measured from the moment the host got the hello.
TEST_F(HelloLimitTest, SilenceAfterTheHelloFailsAfterSixSeconds) {
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    asio::co_spawn(io_, host_.greet(""), asio::detached);
    auto r = co_await connect_to_host();
    const auto end = Clock::now();
    EXPECT_FALSE(r);
    if (!r) { EXPECT_EQ(text_of_error(r.error()), "failed sin respuesta al saludo"); }
    // The only frame the viewer sent before giving up is the hello.
    EXPECT_EQ(host_.got.size(), 1u);
    if (!host_.got.empty()) {
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(end - host_.got[0].first).count();
      EXPECT_NEAR(static_cast<double>(waited), 6000.0, 300.0);
    }
    co_await host_.shut();
  }));
}

}  // namespace
