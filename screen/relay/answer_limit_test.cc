// The relay's real waits for a viewer, each once: 6 s for an answer to a request for the peer,
// and 1.5 s before asking again after "offline".
#include <gtest/gtest.h>

#include "net/internet/relays.h"
#include "net/internet/testing/test_relay.h"
#include "screen/relay/connect_peer.h"
#include "screen/relay/test_support.h"

namespace {

using namespace relay_test;
using internet::testing::TestRelay;
using screen::relay::PeerError;

// Maps a connect_peer result to one comparable string: "connected" for a route, "not_allowed" for
// the relay's refusal, or else the failure's text.
std::string failure_text(const screen::relay::PeerResult& r) {
  const auto* e = std::get_if<PeerError>(&r);
  if (!e) return "connected";
  return e->is_not_allowed() ? "not_allowed" : std::get<PeerError::Failed>(e->why).text;
}

TEST(AnswerLimitTest, ASilentRelayIsGivenUpSixSecondsAfterTheRequest) {
  // The relay is started with the connect-silent fault, so the viewer's connect request gets no
  // answer. The default Timings apply, and their answer wait is what ends the call.
  auto relay = TestRelay::start({{}, {"--fault", "connect-silent"}, true});
  ASSERT_TRUE(relay) << relay.error().display();
  asio::io_context io;
  auto id = new_identity();
  auto viewer = Listener::make(io, id, "127.0.0.1:0");
  // The settings list only this test relay.
  internet::InternetConfig settings{internet::parse_relays((*relay)->setting(), std::nullopt), {}, false};
  std::string failure;
  std::chrono::steady_clock::time_point started, ended;
  ASSERT_TRUE(run(io, [&]() -> asio::awaitable<void> {
    started = std::chrono::steady_clock::now();
    auto r = co_await screen::relay::connect_peer(settings, id, viewer.mux, viewer.endpoint, new_identity().public_key);
    ended = std::chrono::steady_clock::now();
    failure = failure_text(r);
    co_await viewer.shut();
  }));
  EXPECT_EQ(failure, "conectar: la cita no contesta");
  const auto connects = sent_frames((*relay)->log(), "connect");
  // Exactly one connect frame: a silent relay is not asked again, unlike one that answers
  // "offline".
  ASSERT_EQ(connects.size(), 1u);
  // From the call: the relay's connection and welcome on loopback, then the 6 s.
  EXPECT_GE(ended - started, 6s);
  // The 1 s margin covers the relay's setup before the wait. A second 6 s wait would push the
  // total past 7 s.
  EXPECT_LT(ended - started, 7s);
}

TEST(AnswerLimitTest, OfflineIsAskedAgainAfterOneAndAHalfSeconds) {
  // "--offline 3" gets "offline" answers on three connects. The third reaches kOfflineTries, so
  // the viewer gives up with "el relevo dice offline" rather than asking a fourth time.
  auto relay = TestRelay::start({{}, {"--offline", "3"}, true});
  ASSERT_TRUE(relay) << relay.error().display();
  asio::io_context io;
  auto id = new_identity();
  auto viewer = Listener::make(io, id, "127.0.0.1:0");
  internet::InternetConfig settings{internet::parse_relays((*relay)->setting(), std::nullopt), {}, false};
  std::string failure;
  ASSERT_TRUE(run(io, [&]() -> asio::awaitable<void> {
    auto r = co_await screen::relay::connect_peer(settings, id, viewer.mux, viewer.endpoint, new_identity().public_key);
    failure = failure_text(r);
    co_await viewer.shut();
  }));
  EXPECT_EQ(failure, "el relevo dice offline");
  const auto connects = sent_frames((*relay)->log(), "connect");
  ASSERT_EQ(connects.size(), 3u);
  // Each gap between consecutive connect frames must be at least the default 1500 ms offline
  // pause.
  for (std::size_t i = 1; i < connects.size(); ++i) EXPECT_GE(connects[i].t_ms - connects[i - 1].t_ms, 1500u);
}

}  // namespace
