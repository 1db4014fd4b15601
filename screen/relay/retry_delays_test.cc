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
  // The wait runs from the refusal to the next connection; the hellos are further apart by the
  // connection's set-up, which a loaded machine stretches.
  std::vector<double> refused, accepted;
  for (const auto& line : (*relay)->log()) {
    auto v = json::Value::from_str(line);
    if (!v || !v->is_object()) continue;
    const double t = static_cast<double>(v->find("t_ms")->as_number().u64()) / 1000.0;
    const std::string ev(v->find("ev")->as_string());
    const auto* text = v->find("text");
    if (ev == "accept") accepted.push_back(t);
    if (ev == "frame" && text && text->as_string().starts_with(R"({"t":"error")")) refused.push_back(t);
  }
  ASSERT_GE(refused.size(), 2u);
  ASSERT_GE(accepted.size(), 3u);
  // Never early; late only by what a busy machine adds to a timer and a connection.
  EXPECT_GE(accepted[1] - refused[0], 1.95);
  EXPECT_LE(accepted[1] - refused[0], 2.6);
  EXPECT_GE(accepted[2] - refused[1], 3.95);
  EXPECT_LE(accepted[2] - refused[1], 4.6);
  const auto hellos = sent_frames((*relay)->log(), "hello");
  ASSERT_GE(hellos.size(), 3u);
  EXPECT_GE((hellos[1].t_ms - hellos[0].t_ms) / 1000.0, 2.0);
  EXPECT_GE((hellos[2].t_ms - hellos[1].t_ms) / 1000.0, 4.0);
  EXPECT_TRUE(log.has("info pantalla: relevo custom (" + (*relay)->url() +
                      "): el relevo no nos deja registrarnos: banned; reintento en 2s"));
  EXPECT_TRUE(log.has("banned; reintento en 4s"));
}

}  // namespace
