// Reaching a registered host through real test-relay processes: the relay's answers and
// faults, several relays, forced relaying. The waits are shortened; the real ones are the
// system's defaults in timings.h.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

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
using screen::relay::PeerError;
using screen::relay::PeerResult;
using screen::relay::PeerRoute;

// A start failure is reported and gives null, so the caller's ASSERT_TRUE stops the test.
std::unique_ptr<TestRelay> relay_with(std::vector<std::string> args) {
  auto r = TestRelay::start({{}, std::move(args), true});
  EXPECT_TRUE(r) << r.error().display();
  return r ? std::move(*r) : nullptr;
}

std::unique_ptr<TestStun> stun_with(const std::string& listen, const std::string& mode) {
  auto s = TestStun::start(listen, mode);
  EXPECT_TRUE(s) << s.error().display();
  return s ? std::move(*s) : nullptr;
}

// The same mapping as answer_limit_test's helper: a route, a refusal, or the failure text.
std::string failure_of(const PeerResult& r) {
  if (const auto* e = std::get_if<PeerError>(&r)) {
    return e->is_not_allowed() ? "not_allowed" : std::get<PeerError::Failed>(e->why).text;
  }
  return "connected";
}

class ConnectPeerTest : public ::testing::Test {
 protected:
  asio::io_context io_;
  identity::Identity viewer_id_ = new_identity();
  identity::Identity host_id_ = new_identity();
  // Shortened waits for the whole fixture. Direct and relayed limits of 1 s and 2 s replace the 6
  // s and 10 s defaults.
  screen::relay::Timings quick_ = [] {
    screen::relay::Timings t;
    t.answer = 800ms;
    t.offline_pause = 300ms;
    t.relayed_head = 200ms;
    t.relayed_limit = 2s;
    t.direct_limit = 1s;
    return t;
  }();

  // Collects the parsed entries of one or two test relays; the other settings keep their defaults.
  static internet::InternetConfig settings_of(const TestRelay* a, const TestRelay* b = nullptr) {
    internet::InternetConfig c;
    for (const auto* r : std::array{a, b}) {
      if (!r) continue;
      for (auto& s : internet::parse_relays(r->setting(), std::nullopt)) c.relays.push_back(s);
    }
    return c;
  }
  // Registers the host at `relays` (allowing the viewer when `allow`, its candidates from
  // `host_stun`), runs `body` with the viewer's side once every registration is online, and
  // winds both down.
  void with_host(const std::vector<const TestRelay*>& relays, bool allow,
                 std::function<asio::awaitable<void>(Listener&)> body, std::vector<std::string> host_stun = {}) {
    // With no relays the host gets an empty config and registers nowhere.
    auto settings = relays.empty() ? internet::InternetConfig{}
                                   : settings_of(relays[0], relays.size() > 1 ? relays[1] : nullptr);
    settings.stun = std::move(host_stun);
    // The viewer's key goes on the allow list in the same lower-case hex form connect_peer sends.
    const std::string viewer_hex = screen::relay::hex_lower(viewer_id_.public_key);
    with_registered_host(io_, host_id_, "127.0.0.1:0", std::move(settings), [allow, viewer_hex] {
      return allow ? std::vector<std::string>{viewer_hex} : std::vector<std::string>{};
    }, viewer_id_, "127.0.0.1:0", body);
  }
  asio::awaitable<PeerResult> connect(Listener& viewer, internet::InternetConfig settings) {
    co_return co_await screen::relay::connect_peer(std::move(settings), viewer_id_, viewer.mux, viewer.endpoint,
                                                   host_id_.public_key, quick_);
  }
};

// An empty relay list skips the receive loop, so the initial kNoRelayAnswers text comes back.
TEST_F(ConnectPeerTest, NoRelayAnswers) {
  with_host({}, true, [&](Listener& viewer) -> asio::awaitable<void> {
    auto r = co_await connect(viewer, {});
    EXPECT_EQ(failure_of(r), "ningún relevo contesta");
  });
}

TEST_F(ConnectPeerTest, AnAllowedViewerIsCarriedByTheRelayAndHoldsItsSignalling) {
  auto relay = relay_with({});
  ASSERT_TRUE(relay);
  with_host({relay.get()}, true, [&](Listener& viewer) -> asio::awaitable<void> {
    auto r = co_await connect(viewer, settings_of(relay.get()));
    EXPECT_EQ(failure_of(r), "connected");
    if (auto* route = std::get_if<PeerRoute>(&r)) {
      EXPECT_EQ(route->key, host_id_.public_key);
      EXPECT_EQ(route->path, screen::relay::PathKind::relayed);
      EXPECT_TRUE(route->relay_link);
      EXPECT_EQ(route->relay, "custom");
      // The high nibble 0xf puts the remote in the Mux's synthetic 240/4 range, so the connection
      // runs through the relay channel.
      EXPECT_EQ(route->conn->remote_address().address().to_v4().to_bytes()[0] & 0xf0, 0xf0);
    }
    // Replacing r drops the route, with its connection and relay session, inside the body before
    // with_host winds down.
    r = PeerError::failed("");
  });
  const auto connects = sent_frames(relay->log(), "connect");
  ASSERT_EQ(connects.size(), 1u);
  // A single connect, numbered 1: the host was online, so nothing was asked twice.
  EXPECT_NE(connects[0].text.find(R"("req":1)"), std::string::npos);
}

TEST_F(ConnectPeerTest, ForcedRelayingAnnouncesNoCandidates) {
  auto relay = relay_with({});
  auto stun = stun_with("127.0.0.1:0", "reflect");
  ASSERT_TRUE(relay && stun);
  with_host({relay.get()}, true, [&](Listener& viewer) -> asio::awaitable<void> {
    auto settings = settings_of(relay.get());
    settings.force_relay = true;
    settings.stun.push_back(stun->addr());
    auto r = co_await connect(viewer, settings);
    EXPECT_EQ(failure_of(r), "connected");
  });
  // force_relay skips gathering, so the STUN server sees no request. The streamed first request is
  // only evaluated when the check fails.
  EXPECT_TRUE(stun->requests().empty()) << stun->requests()[0];
  std::vector<std::string> viewer_hellos;
  for (const auto& h : sent_frames(relay->log(), "hello")) {
    if (h.text.find(R"("role":"viewer")") != std::string::npos) viewer_hellos.push_back(h.text);
  }
  ASSERT_EQ(viewer_hellos.size(), 1u);
  // The viewer's hello announces empty candidates and an empty allow list.
  EXPECT_NE(viewer_hellos[0].find(R"("cands":{"local":[],"srflx":[],"nat":""})"), std::string::npos) << viewer_hellos[0];
  EXPECT_NE(viewer_hellos[0].find(R"("allow":[])"), std::string::npos);
}

TEST_F(ConnectPeerTest, TheRelaysAnswersBecomeTheFailures) {
  struct Case {
    std::vector<std::string> args;
    std::string failure;
    std::size_t connects;
  };
  // Each case gives relay arguments, the expected failure text, and the expected number of connect
  // frames. A hello error sends none; "offline 1" connects on the second.
  const std::vector<Case> cases = {
      {{"--fault", "hello-error=x"}, "el relevo no nos deja (x)", 0},
      {{"--fault", "connect-error=banned"}, "el relevo dice banned", 1},
      {{"--fault", "connect-silent"}, "conectar: la cita no contesta", 1},
      {{"--offline", "3"}, "el relevo dice offline", 3},
      {{"--offline", "1"}, "connected", 2},
      {{"--fault", "connect-error=not_allowed"}, "not_allowed", 1},
  };
  for (const auto& c : cases) {
    auto relay = relay_with(c.args);
    ASSERT_TRUE(relay);
    // The host registers at a plain relay; the faulty one only sees the viewer. With --offline
    // the host registers at that relay itself.
    auto plain = relay_with({});
    // With --offline the host must be at the same relay, so that after the offline answers the
    // peer can be found there.
    const bool offline = c.args[0] == "--offline";
    const TestRelay* host_at = offline ? relay.get() : plain.get();
    LogLines log("vokra_share::view");
    with_host({host_at}, true, [&](Listener& viewer) -> asio::awaitable<void> {
      auto r = co_await connect(viewer, settings_of(relay.get()));
      EXPECT_EQ(failure_of(r), c.failure) << c.args[1];
    });
    const auto connects = sent_frames(relay->log(), "connect");
    EXPECT_EQ(connects.size(), c.connects) << c.args[1];
    for (std::size_t i = 1; i < connects.size(); ++i) {
      // Gaps must be at least quick_.offline_pause (300 ms), and req must rise 2, 3 …
      EXPECT_GE(connects[i].t_ms - connects[i - 1].t_ms, 300u) << c.args[1];
      EXPECT_NE(connects[i].text.find("\"req\":" + std::to_string(i + 1)), std::string::npos);
    }
    // Only text failures are logged under the relay's label; a route or a refusal leaves no such
    // line.
    if (c.failure != "connected" && c.failure != "not_allowed") {
      EXPECT_TRUE(log.has("info pantalla: por el relevo custom: " + c.failure)) << c.args[1];
    }
  }
}

// A relay address that takes the connection and drops it after `after`, so that its failure
// comes after the other relays' answers.
struct LateDrop {
  // Accepts TCP connections and closes each one after `after`, without ever speaking.
  asio::ip::tcp::acceptor acceptor;
  LateDrop(asio::io_context& io, std::chrono::milliseconds after)
      : acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io, [](asio::ip::tcp::acceptor& a, std::chrono::milliseconds after) -> asio::awaitable<void> {
      for (;;) {
        auto sock = co_await a.async_accept(asio::use_awaitable);
        co_await screen::relay::sleep_for(after);
        sock.close();
      }
    }(acceptor, after), asio::detached);
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/marvoth/v1"; }
};

TEST_F(ConnectPeerTest, AViewerOutsideTheAllowListIsNotAllowedWhateverFailsLater) {
  auto relay = relay_with({});
  ASSERT_TRUE(relay);
  // The late relay fails 1 s in, after the plain relay has refused the viewer. The result must
  // still be not_allowed.
  LateDrop late(io_, 1s);
  LogLines log("vokra_share::view");
  with_host({relay.get()}, false, [&](Listener& viewer) -> asio::awaitable<void> {
    auto settings = settings_of(relay.get());
    settings.relays.push_back({late.url(), "late", settings.relays[0].pin});
    auto r = co_await connect(viewer, settings);
    EXPECT_EQ(failure_of(r), "not_allowed");
    // The late relay's failure is logged under its own label.
    EXPECT_TRUE(log.has("info pantalla: relevo late: "));
    late.acceptor.close();
  });
  const auto connects = sent_frames(relay->log(), "connect");
  EXPECT_EQ(connects.size(), 1u);
  // A refusal is not a text failure, so nothing is logged for the custom relay.
  EXPECT_FALSE(log.has("por el relevo custom"));
}

// The first relay refuses and the second is the host's, so the result is the second relay's route.
TEST_F(ConnectPeerTest, ARefusingRelayLeavesTheNextOneToLead) {
  auto refusing = relay_with({"--fault", "connect-error=not_allowed"});
  auto plain = relay_with({});
  ASSERT_TRUE(refusing && plain);
  with_host({plain.get()}, true, [&](Listener& viewer) -> asio::awaitable<void> {
    auto r = co_await connect(viewer, settings_of(refusing.get(), plain.get()));
    EXPECT_EQ(failure_of(r), "connected");
    r = PeerError::failed("");
  });
}

// Both sides see two different mapped addresses from two servers: no direct candidate is
// tried, and the relayed attempt does not wait for its head start.
TEST_F(ConnectPeerTest, SymmetricOnBothSidesGoesThroughTheRelayAtOnce) {
  auto relay = relay_with({});
  // Each side gets different mapped ports from its two STUN servers, and both are logged as
  // symmetric.
  auto h1 = stun_with("127.0.0.1:0", "fixed=198.18.0.5:1000"), h2 = stun_with("127.0.0.2:0", "fixed=198.18.0.5:1001");
  auto v1 = stun_with("127.0.0.1:0", "fixed=198.18.0.6:2000"), v2 = stun_with("127.0.0.2:0", "fixed=198.18.0.6:2001");
  ASSERT_TRUE(relay && h1 && h2 && v1 && v2);
  // An 8 s head start would push the first channel datagram far past the 4000 ms bound at the end,
  // so meeting that bound shows the relayed attempt did not wait.
  quick_.relayed_head = 8s;
  LogLines log("vokra_share::view");
  with_host({relay.get()}, true, [&](Listener& viewer) -> asio::awaitable<void> {
    auto settings = settings_of(relay.get());
    settings.stun = {v1->addr(), v2->addr()};
    auto r = co_await connect(viewer, settings);
    EXPECT_EQ(failure_of(r), "connected");
    if (auto* route = std::get_if<PeerRoute>(&r)) { EXPECT_EQ(route->path, screen::relay::PathKind::relayed); }
    r = PeerError::failed("");
  }, {h1->addr(), h2->addr()});
  EXPECT_TRUE(log.has("info pantalla: cita por el relevo custom: NAT suyo symmetric / nuestro symmetric; "
                      "0 candidata(s) directas"));
  // From the relay's "peer" to the viewer's first channel datagram: far less than the head start.
  const auto log_lines = relay->log();
  const auto viewer_s = session_of(log_lines, screen::relay::hex_lower(viewer_id_.public_key));
  std::optional<std::uint64_t> peer_at, data_at;
  // In the viewer's session, finds the first "peer" frame sent out and the first inbound frame of
  // kind 2.
  for (const auto& f : relay_frames(log_lines)) {
    if (f.session != viewer_s) continue;
    if (!peer_at && f.dir == "out" && f.text.starts_with(R"({"t":"peer")")) peer_at = f.t_ms;
    if (!data_at && f.dir == "in" && f.kind == 2) data_at = f.t_ms;
  }
  ASSERT_TRUE(peer_at && data_at);
  EXPECT_LT(*data_at - *peer_at, 4000u);
}

TEST_F(ConnectPeerTest, EveryRelayFailingGivesTheLastFailureWithItsLabel) {
  auto relay = relay_with({});
  ASSERT_TRUE(relay);
  with_host({}, true, [&](Listener& viewer) -> asio::awaitable<void> {
    auto settings = settings_of(relay.get());
    // Flipping the first byte of the pin makes the real relay fail its pin check.
    settings.relays[0].pin[0] ^= 0xff;  // a relay that is not the one pinned
    // The second entry points at port 1 on loopback, where nothing is expected to answer. Both
    // entries are labelled "custom", so the last failure starts with "custom: " whichever fails
    // last.
    settings.relays.push_back({"ws://127.0.0.1:1/marvoth/v1", "custom", settings.relays[0].pin});
    auto r = co_await connect(viewer, settings);
    EXPECT_TRUE(failure_of(r).starts_with("custom: ")) << failure_of(r);
  });
}

}  // namespace
