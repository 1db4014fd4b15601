// Which path connect_peer takes to a registered host, seen from a real test-relay: inside a
// network namespace of the test's own with 198.18.0.1 (the host) and 198.18.0.2 (the viewer)
// on lo, since loopback candidates are never dialled.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>

#include <boost/asio/detached.hpp>

#include "base/sync/abort_handle.h"
#include "net/internet/relays.h"
#include "net/internet/testing/test_relay.h"
#include "net/internet/testing/test_stun.h"
#include "screen/relay/candidates.h"
#include "screen/relay/connect_peer.h"
#include "screen/relay/registration.h"
#include "screen/relay/test_support.h"

namespace {

using namespace relay_test;
using internet::testing::TestRelay;
using internet::testing::TestStun;
using screen::relay::PeerResult;
using screen::relay::PeerRoute;
using screen::relay::PathKind;

// Counts the datagrams that reach it.
struct Sink {
  Sink(asio::io_context& io, const std::string& addr) : sock(io, ep(addr)) { sock.non_blocking(true); }
  std::size_t drain() {
    std::array<std::uint8_t, 2048> buf{};
    boost::system::error_code ec;
    while (!ec) {
      sock.receive(asio::buffer(buf), 0, ec);
      if (!ec) ++count;
    }
    return count;
  }
  udp::socket sock;
  std::size_t count = 0;
};

class PeerPathsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    (void)std::system("ip addr add 198.18.0.1/32 dev lo 2>/dev/null");
    (void)std::system("ip addr add 198.18.0.2/32 dev lo 2>/dev/null");
  }

  std::unique_ptr<TestRelay> relay() {
    auto r = TestRelay::start(TestRelay::Options{{}, {}, true});
    EXPECT_TRUE(r) << r.error().display();
    return r ? std::move(*r) : nullptr;
  }
  std::unique_ptr<TestStun> stun(const std::string& mode) {
    auto s = TestStun::start("127.0.0.1:0", mode);
    EXPECT_TRUE(s) << s.error().display();
    return s ? std::move(*s) : nullptr;
  }
  static internet::InternetConfig settings(const std::vector<const TestRelay*>& relays) {
    internet::InternetConfig c;
    for (const auto* r : relays) c.relays.push_back(internet::parse_relays(r->setting(), std::nullopt).at(0));
    return c;
  }
  // The host on 198.18.0.1 registered at `relays` with its candidates from `stun`, allowing the
  // viewer; `body` runs with the viewer's side on 198.18.0.2 once every relay has it online.
  void with_host(const std::vector<const TestRelay*>& relays, const TestStun& stun,
                 std::function<asio::awaitable<void>(Listener&)> body) {
    auto s = settings(relays);
    s.stun = {stun.addr()};
    with_registered_host(io_, host_id_, "198.18.0.1:0", std::move(s),
                         [hex = viewer_hex()] { return std::vector<std::string>{hex}; }, viewer_id_, "198.18.0.2:0",
                         body);
  }
  asio::awaitable<PeerResult> connect(Listener& viewer, internet::InternetConfig s) {
    co_return co_await screen::relay::connect_peer(std::move(s), viewer_id_, viewer.mux, viewer.endpoint,
                                                   host_id_.public_key);
  }

  // For a connect_peer that is to be given up before it ends.
  asio::awaitable<void> connect_unfinished(Listener& viewer, internet::InternetConfig s) {
    (void)co_await connect(viewer, std::move(s));
    ADD_FAILURE() << "connect_peer ended by itself";
  }
  std::string viewer_hex() const { return screen::relay::hex_lower(viewer_id_.public_key); }

  asio::io_context io_;
  identity::Identity viewer_id_ = new_identity();
  identity::Identity host_id_ = new_identity();
};

TEST_F(PeerPathsTest, AReflectedCandidateIsDialledDirectlyAndTheRelayLetGo) {
  auto r = relay();
  auto s = stun("reflect");
  ASSERT_TRUE(r && s);
  std::uint64_t viewer_s = 0;
  with_host({r.get()}, *s, [&](Listener& viewer) -> asio::awaitable<void> {
    auto cfg = settings({r.get()});  // GCC 12: no braced list inside a co_await expression
    auto got = co_await connect(viewer, std::move(cfg));
    EXPECT_TRUE(std::holds_alternative<PeerRoute>(got));
    if (auto* route = std::get_if<PeerRoute>(&got)) {
      EXPECT_EQ(route->path, PathKind::direct);
      EXPECT_FALSE(route->relay_link);
      EXPECT_EQ(route->conn->remote_address().address(), asio::ip::make_address("198.18.0.1"));
    }
    viewer_s = session_of(r->log(), viewer_hex());
    EXPECT_TRUE(co_await eventually([&] { return session_closed(r->log(), viewer_s); }, 2000ms));
    got = screen::relay::PeerError::failed("");
  });
  EXPECT_NE(viewer_s, 0u);
  EXPECT_EQ(data_frames_from(r->log(), viewer_s), 0u);
}

TEST_F(PeerPathsTest, CandidatesThatNeverAnswerLeaveTheRelayedPathHoldingItsSignalling) {
  auto r = relay();
  Sink sink(io_, "198.18.0.2:0");
  auto s = stun("fixed=" + text_of(sink.sock.local_endpoint()));
  ASSERT_TRUE(r && s);
  with_host({r.get()}, *s, [&](Listener& viewer) -> asio::awaitable<void> {
    auto cfg = settings({r.get()});  // GCC 12: no braced list inside a co_await expression
    auto got = co_await connect(viewer, std::move(cfg));
    EXPECT_TRUE(std::holds_alternative<PeerRoute>(got));
    const auto viewer_s = session_of(r->log(), viewer_hex());
    if (auto* route = std::get_if<PeerRoute>(&got)) {
      EXPECT_EQ(route->path, PathKind::relayed);
      EXPECT_TRUE(route->relay_link);
      EXPECT_GT(data_frames_from(r->log(), viewer_s), 0u);
      EXPECT_FALSE(session_closed(r->log(), viewer_s));
    }
    got = screen::relay::PeerError::failed("");  // the connection and its signalling go together
    EXPECT_TRUE(co_await eventually([&] { return session_closed(r->log(), viewer_s); }, 2000ms));
  });
  EXPECT_GT(sink.drain(), 0u);  // the punch and the direct attempt went there
}

// Given up during the race: every relay session goes at once, while the punch, left to itself,
// runs its 4 s out.
TEST_F(PeerPathsTest, AbandoningTheRaceClosesEveryRelaySessionButNotThePunch) {
  auto r1 = relay();
  auto r2 = relay();
  Sink sink(io_, "198.18.0.2:0");
  auto s = stun("fixed=" + text_of(sink.sock.local_endpoint()));
  ASSERT_TRUE(r1 && r2 && s);
  LogLines log("vokra_share::view");
  std::size_t at_abort = 0, at_end = 0;
  with_host({r1.get(), r2.get()}, *s, [&](Listener& viewer) -> asio::awaitable<void> {
    base::sync::AbortHandle task(io_.get_executor(), connect_unfinished(viewer, settings({r1.get(), r2.get()})));
    EXPECT_TRUE(co_await eventually([&] { return log.has("pantalla: cita por el relevo"); }));
    const auto race_start = std::chrono::steady_clock::now();
    co_await screen::relay::sleep_for(600ms);  // the punch runs; the relayed attempt has not begun
    at_abort = sink.drain();
    task.abort();
    EXPECT_TRUE(co_await eventually([&] {
      const auto l1 = r1->log(), l2 = r2->log();
      return session_closed(l1, session_of(l1, viewer_hex())) && session_closed(l2, session_of(l2, viewer_hex()));
    }, 1000ms));
    const auto until = race_start + 4500ms - std::chrono::steady_clock::now();
    co_await screen::relay::sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(until));
    at_end = sink.drain();
    co_await screen::relay::sleep_for(500ms);
    EXPECT_EQ(sink.drain(), at_end);  // its 4 s are over
  });
  EXPECT_GT(at_abort, 0u);
  // 4 s at one pass every 100 ms (and the direct attempt's few datagrams).
  EXPECT_GE(at_end, at_abort + 25);
  EXPECT_LE(at_end, 60u);
  for (const auto* r : {r1.get(), r2.get()}) {
    const auto l = r->log();
    EXPECT_EQ(data_frames_from(l, session_of(l, viewer_hex())), 0u);
  }
}

}  // namespace
