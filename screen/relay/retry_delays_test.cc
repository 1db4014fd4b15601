// The retry delays after a refused registration, in full: 2 s, then 4 s.
#include <gtest/gtest.h>

#include "net/internet/testing/test_relay.h"
#include "screen/relay/registration.h"
#include "screen/relay/test_support.h"

namespace {

using namespace relay_test;

TEST(RetryDelaysTest, ARefusedHelloIsRetriedAfterTwoThenFourSeconds) {
  auto relay = internet::testing::TestRelay::start({{}, {"--fault", "hello-error=banned"}, true});
  ASSERT_TRUE(relay) << relay.error().display();
  LogLines log("vokra_share::relay");
  asio::io_context io;
  auto id = new_identity();
  auto l = Listener::make(io, id, "127.0.0.1:0");
  screen::InternetConfig settings{internet::parse_relays((*relay)->setting(), std::nullopt), {}, false};
  ASSERT_TRUE(run(io, [&]() -> asio::awaitable<void> {
    auto reg = screen::relay::register_host(id, l.mux, settings, [] { return std::vector<std::string>{}; });
    EXPECT_TRUE(co_await eventually([&] { return sent_frames((*relay)->log(), "hello").size() >= 3; }, 10000ms));
    const auto st = screen::relay::status(reg)[0];
    EXPECT_EQ(st.state, "error");
    EXPECT_EQ(st.error, "el relevo no nos deja registrarnos: banned");
    co_await l.shut();
  }));
  const auto hellos = sent_frames((*relay)->log(), "hello");
  ASSERT_GE(hellos.size(), 3u);
  EXPECT_NEAR((hellos[1].t_ms - hellos[0].t_ms) / 1000.0, 2.0, 0.2);
  EXPECT_NEAR((hellos[2].t_ms - hellos[1].t_ms) / 1000.0, 4.0, 0.4);
  EXPECT_TRUE(log.has("info pantalla: relevo custom (" + (*relay)->url() +
                      "): el relevo no nos deja registrarnos: banned; reintento en 2s"));
  EXPECT_TRUE(log.has("banned; reintento en 4s"));
}

}  // namespace
