// The registration's wait for the welcome, in full: a relay that never answers the hello.
#include <gtest/gtest.h>

#include "net/internet/testing/test_relay.h"
#include "screen/relay/registration.h"
#include "screen/relay/test_support.h"

namespace {

using namespace relay_test;

// The registration uses the default timings here, so the relay's silence must end the session 8s
// after the hello, welcome's default. The wait is measured from when the hello appears in
// test-relay's log, polled every 10ms.
TEST(WelcomeLimitTest, ASilentRelayFailsEightSecondsAfterTheHello) {
  auto relay = internet::testing::TestRelay::start({{}, {"--fault", "silent"}, true});
  ASSERT_TRUE(relay) << relay.error().display();
  asio::io_context io;
  auto id = new_identity();
  auto l = Listener::make(io, id, "127.0.0.1:0");
  screen::InternetConfig settings{internet::parse_relays((*relay)->setting(), std::nullopt), {}, false};
  // Exactly one relay, so status(reg)[0] is this relay.
  ASSERT_EQ(settings.relays.size(), 1u);
  ASSERT_TRUE(run(io, [&]() -> asio::awaitable<void> {
    auto reg = screen::relay::register_host(id, l.mux, settings, [] { return std::vector<std::string>{}; });
    EXPECT_TRUE(co_await eventually([&] { return !sent_frames((*relay)->log(), "hello").empty(); }));
    const auto hello_at = std::chrono::steady_clock::now();
    // 12s gives room beyond the 8s limit, so a late failure shows in the time measured below
    // rather than as a timeout.
    EXPECT_TRUE(co_await eventually([&] { return screen::relay::status(reg)[0].state == "error"; }, 12000ms));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - hello_at).count();
    EXPECT_NEAR(took, 8.0, 0.5);
    EXPECT_EQ(screen::relay::status(reg)[0].error, "conectar: la cita no contesta");
    co_await l.shut();
  }));
}

}  // namespace
