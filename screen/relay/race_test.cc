// The path race with real QUIC on loopback: direct winners, silent addresses, a device with
// another key, two addresses of one host, and a scripted relays' part (its start, its
// refusal, its late success).
#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/detached.hpp>

#include "screen/relay/candidates.h"
#include "screen/relay/race.h"
#include "screen/relay/test_support.h"

namespace {

using namespace relay_test;
using screen::relay::PathError;
using screen::relay::PathResult;
using Kind = PathError::Kind;

// Each row is stored, next, then kept. Equal kinds use different texts (denied/denied2,
// gone/gone2) so the check can show that the later one stands.
TEST(KeepFailure, KeepsTheMostTellingFailure) {
  const PathError wrong{Kind::wrong_peer, {}};
  const PathError denied{Kind::denied, "not_allowed"};
  const PathError denied2{Kind::denied, "full"};
  const PathError gone{Kind::unreachable, "a: sin respuesta"};
  const PathError gone2{Kind::unreachable, "b: sin respuesta"};
  struct Case {
    PathError stored, next, kept;
  };
  const Case cases[] = {
      {wrong, gone, wrong},   {wrong, denied, wrong},    {denied, gone, denied},
      {denied, denied2, denied2}, {denied, wrong, wrong}, {gone, gone2, gone2},
      {gone, denied, denied}, {gone, wrong, wrong},
  };
  for (const auto& c : cases) {
    PathError stored = c.stored;
    screen::relay::keep_failure(stored, c.next);
    // The streamed texts name the failing row; wrong_peer has empty text, so those rows show blank
    // on that side.
    EXPECT_EQ(stored, c.kept) << c.stored.text << " then " << c.next.text;
  }
}

// device_ is the host key in lower-case hex, the only spelling a direct path accepts.
class RaceTest : public ::testing::Test {
 protected:
  asio::io_context io_;
  identity::Identity viewer_id_ = new_identity();
  identity::Identity host_id_ = new_identity();
  std::string device_ = screen::relay::hex_lower(host_id_.public_key);

  // The 400 ms direct timeout lets silent addresses fail quickly, while the 1500 ms relay delay
  // keeps the relays behind them. internet is left default and connect_peer empty unless a test
  // sets them.
  screen::relay::RaceInputs inputs(const Listener& viewer, std::vector<udp::endpoint> addrs) {
    screen::relay::RaceInputs in;
    in.endpoint = viewer.endpoint;
    in.mux = viewer.mux;
    in.identity = viewer_id_;
    in.device = device_;
    in.addrs = std::move(addrs);
    in.direct_timeout = 400ms;
    in.relay_delay = 1500ms;
    return in;
  }
  // A single relay entry is enough for the race to consider the relays' part. Tests either script
  // connect_peer or give a key that does not decode, so nothing here dials this URL.
  static internet::InternetConfig one_relay() {
    internet::InternetConfig c;
    c.relays.push_back({"wss://127.0.0.1:9/r", "custom", {}});
    return c;
  }
  // Arguments, not captures: they live in the coroutine's frame.
  static asio::awaitable<void> note_close(std::shared_ptr<quic::Connection> conn,
                                          std::vector<std::optional<quic::CloseInfo>>* closes, std::size_t i) {
    (*closes)[i] = co_await conn->closed();
  }
  // Accepts every connection of `l` and keeps each until it closes, noting why.
  void accept_all(Listener& l, std::vector<std::optional<quic::CloseInfo>>& closes) {
    asio::co_spawn(io_, [&l, &closes]() -> asio::awaitable<void> {
      for (;;) {
        // When accept yields nothing, the loop ends, which happens once the listener is shut; a
        // failed handshake skips only that one connection.
        auto in = co_await l.endpoint->accept();
        if (!in) co_return;
        auto c = co_await in->accept();
        if (!c) continue;
        // The slot is reserved before note_close starts, so each connection writes only its own
        // entry. A slot stays nullopt while its connection is open, which is how tests tell open
        // from closed.
        const auto i = closes.size();
        closes.emplace_back();
        asio::co_spawn(co_await asio::this_coro::executor, note_close(*c, &closes, i), asio::detached);
      }
    }, asio::detached);
  }
};

TEST_F(RaceTest, NothingToTryIsSinDirecciones) {
  auto viewer = Listener::make(io_, viewer_id_, "127.0.0.1:0");
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    auto r = co_await screen::relay::race_paths(inputs(viewer, {}));
    // The 50 ms bound shows that nothing was waited for: no timeout or relay delay ran.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_FALSE(r);
    if (!r) { EXPECT_EQ(r.error(), (PathError{Kind::unreachable, "sin direcciones"})); }
    // Relays forced but a key that does not decode: no attempt at all.
    auto in = inputs(viewer, std::vector<udp::endpoint>(1, ep("127.0.0.1:9")));
    in.internet = one_relay();
    in.internet.force_relay = true;
    // "zz" does not decode as a key, and force_relay rules out direct attempts, so nothing starts
    // even though an address and a relay are given.
    in.device = "zz";
    r = co_await screen::relay::race_paths(std::move(in));
    EXPECT_FALSE(r);
    if (!r) { EXPECT_EQ(r.error().text, "sin direcciones"); }
    co_await viewer.shut();
  }));
}

TEST_F(RaceTest, TheRightDeviceWinsDirectlyAndSilentAddressesTimeOut) {
  auto host = Listener::make(io_, host_id_, "127.0.0.1:0");
  auto viewer = Listener::make(io_, viewer_id_, "127.0.0.1:0");
  auto silent1 = *mux::Mux::bind(io_.get_executor(), ep("127.0.0.1:0"));
  auto silent2 = *mux::Mux::bind(io_.get_executor(), ep("127.0.0.1:0"));
  std::vector<std::optional<quic::CloseInfo>> closes;
  accept_all(host, closes);
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    std::vector<udp::endpoint> addrs{silent1->local_endpoint(), host.mux->local_endpoint()};
    // silent1 is bound but never answers, so the host's address decides the race.
    auto r = co_await screen::relay::race_paths(inputs(viewer, std::move(addrs)));
    EXPECT_TRUE(r);
    if (r) {
      EXPECT_EQ(r->path, "direct");
      EXPECT_EQ(r->key, host_id_.public_key);
      EXPECT_FALSE(r->relay_link);
      EXPECT_FALSE(r->conn->close_info());
    }
    const std::vector<udp::endpoint> silent{silent1->local_endpoint(), silent2->local_endpoint()};
    // Each silent address times out after 400 ms. The kept failure is whichever equal unreachable
    // came later, and that order is not fixed, so either text passes.
    auto lost = co_await screen::relay::race_paths(inputs(viewer, silent));
    EXPECT_FALSE(lost);
    if (!lost) {
      EXPECT_EQ(lost.error().kind, Kind::unreachable);
      EXPECT_TRUE(lost.error().text == text_of(silent[0]) + ": sin respuesta" ||
                  lost.error().text == text_of(silent[1]) + ": sin respuesta")
          << lost.error().text;
    }
    // Dropping the winning connection here releases it before the listeners are shut.
    r = PathResult{};
    co_await host.shut();
    co_await viewer.shut();
  }));
}

TEST_F(RaceTest, AnotherDeviceIsAWrongPeerThatOutranksTimeOuts) {
  auto other_id = new_identity();
  auto other = Listener::make(io_, other_id, "127.0.0.1:0");
  auto viewer = Listener::make(io_, viewer_id_, "127.0.0.1:0");
  auto silent = *mux::Mux::bind(io_.get_executor(), ep("127.0.0.1:0"));
  std::vector<std::optional<quic::CloseInfo>> closes;
  accept_all(other, closes);
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    std::vector<udp::endpoint> addrs{other.mux->local_endpoint(), silent->local_endpoint()};
    // The other device answers with the wrong key, and that wrong_peer outranks the silent
    // address's later timeout.
    auto r = co_await screen::relay::race_paths(inputs(viewer, std::move(addrs)));
    EXPECT_FALSE(r);
    if (!r) { EXPECT_EQ(r.error().kind, Kind::wrong_peer); }
    EXPECT_TRUE(co_await eventually([&] { return closes.size() == 1 && closes[0]; }));
    co_await other.shut();
    co_await viewer.shut();
  }));
  // The viewer closed the wrong device's connection with application code 1 and reason "wrong
  // peer".
  ASSERT_EQ(closes.size(), 1u);
  ASSERT_TRUE(closes[0]);
  EXPECT_EQ(closes[0]->kind, quic::CloseInfo::Kind::application);
  EXPECT_EQ(closes[0]->code, 1u);
  EXPECT_EQ(closes[0]->reason, "wrong peer");
}

// Both listeners carry the host key, so both direct attempts succeed. The later success is refused
// after the race is decided.
TEST_F(RaceTest, TwoAddressesOfOneHostGiveOneConnectionAndTheOtherIsClosed) {
  auto host_a = Listener::make(io_, host_id_, "127.0.0.1:0");
  auto host_b = Listener::make(io_, host_id_, "127.0.0.1:0");
  auto viewer = Listener::make(io_, viewer_id_, "127.0.0.1:0");
  std::vector<std::optional<quic::CloseInfo>> closes_a, closes_b;
  std::optional<quic::CloseInfo> loser;
  accept_all(host_a, closes_a);
  accept_all(host_b, closes_b);
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    std::vector<udp::endpoint> addrs{host_a.mux->local_endpoint(), host_b.mux->local_endpoint()};
    auto r = co_await screen::relay::race_paths(inputs(viewer, std::move(addrs)));
    EXPECT_TRUE(r);
    EXPECT_TRUE(co_await eventually([&] {
      const auto closed = [](auto& v) { return v.size() == 1 && v[0].has_value(); };
      // The XOR requires exactly one of the two accepted connections to be closed while the winner
      // stays open.
      return closes_a.size() == 1 && closes_b.size() == 1 && (closed(closes_a) != closed(closes_b));
    }));
    EXPECT_TRUE(r && !r->conn->close_info());
    if (closes_a.size() == 1 && closes_b.size() == 1) loser = closes_a[0] ? closes_a[0] : closes_b[0];
    r = PathResult{};
    co_await host_a.shut();
    co_await host_b.shut();
    co_await viewer.shut();
  }));
  ASSERT_TRUE(loser);
  // Seen from the host's side, the losing connection was closed by the viewer with code 0.
  EXPECT_TRUE(loser->by_peer);
  EXPECT_EQ(loser->code, 0u);
}

// The relays' part, scripted: it notes when it began and gives what the test says, after
// dialling the host itself when it is to succeed.
struct ScriptedRelays {
  std::optional<std::chrono::steady_clock::time_point> began;
  std::optional<screen::relay::PeerError> refuse;
  udp::endpoint host;
  std::shared_ptr<quic::Connection> won;
  // The lambda captures this, so a ScriptedRelays object must outlive every race given its
  // connector. On success it dials the host directly over the viewer's endpoint and reports that
  // as a relayed route without a signal.
  screen::relay::ConnectPeer connector() {
    return [this](internet::InternetConfig, identity::Identity, std::shared_ptr<mux::Mux>,
                  std::shared_ptr<quic::Endpoint> endpoint,
                  crypto::PublicKey) -> asio::awaitable<screen::relay::PeerResult> {
      began = std::chrono::steady_clock::now();
      if (refuse) co_return *refuse;
      auto c = co_await transport::connect(*endpoint, host);
      if (!c) co_return screen::relay::PeerError::failed(c.error().display());
      // won is kept so the test can later see whether the race closed this connection.
      won = c->connection;
      co_return screen::relay::PeerRoute{c->connection, c->key, std::nullopt, "custom",
                                         screen::relay::PathKind::relayed};
    };
  }
};

// A single direct address of another device yields wrong_peer quickly, which brings the pending
// count to zero and wakes the relays well before the 1500 ms delay.
TEST_F(RaceTest, TheRelaysBeginAsSoonAsEveryDirectAttemptHasFailed) {
  auto other = Listener::make(io_, new_identity(), "127.0.0.1:0");
  auto viewer = Listener::make(io_, viewer_id_, "127.0.0.1:0");
  std::vector<std::optional<quic::CloseInfo>> closes;
  accept_all(other, closes);
  ScriptedRelays relays;
  relays.refuse = screen::relay::PeerError::not_allowed();
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    auto in = inputs(viewer, std::vector<udp::endpoint>(1, other.mux->local_endpoint()));
    in.internet = one_relay();
    in.connect_peer = relays.connector();
    const auto start = std::chrono::steady_clock::now();
    auto r = co_await screen::relay::race_paths(std::move(in));
    EXPECT_TRUE(relays.began && *relays.began - start < 1000ms);
    EXPECT_FALSE(r);
    // The relays' later not_allowed is a denial, which cannot replace the stored wrong_peer.
    if (!r) { EXPECT_EQ(r.error().kind, Kind::wrong_peer); }  // wrong peer, then denied
    co_await other.shut();
    co_await viewer.shut();
  }));
}

TEST_F(RaceTest, ARefusalOfTheRelaysOutranksLaterTimeOuts) {
  auto viewer = Listener::make(io_, viewer_id_, "127.0.0.1:0");
  auto silent = *mux::Mux::bind(io_.get_executor(), ep("127.0.0.1:0"));
  ScriptedRelays relays;
  relays.refuse = screen::relay::PeerError::not_allowed();
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    auto in = inputs(viewer, std::vector<udp::endpoint>(1, silent->local_endpoint()));
    in.internet = one_relay();
    // With no delay the relays refuse first, and the silent address's timeout 400 ms later cannot
    // replace that denial.
    in.relay_delay = 0ms;
    in.connect_peer = relays.connector();
    auto r = co_await screen::relay::race_paths(std::move(in));
    EXPECT_FALSE(r);
    if (!r) { EXPECT_EQ(r.error(), (PathError{Kind::denied, "not_allowed"})); }
    // A plain failure is reported under "relevo: ".
    relays.refuse = screen::relay::PeerError::failed("ningún relevo contesta");
    in = inputs(viewer, {});
    in.internet = one_relay();
    in.connect_peer = relays.connector();
    r = co_await screen::relay::race_paths(std::move(in));
    EXPECT_FALSE(r);
    if (!r) { EXPECT_EQ(r.error(), (PathError{Kind::unreachable, "relevo: ningún relevo contesta"})); }
    co_await viewer.shut();
  }));
}

// The host listener accepts the relayed connection and the direct one alike, since the scripted
// relays dial it directly.
TEST_F(RaceTest, TheRelayedPathWinsWhenAloneAndIsClosedWhenLate) {
  auto host = Listener::make(io_, host_id_, "127.0.0.1:0");
  auto viewer = Listener::make(io_, viewer_id_, "127.0.0.1:0");
  std::vector<std::optional<quic::CloseInfo>> closes;
  accept_all(host, closes);
  ScriptedRelays relays;
  relays.host = host.mux->local_endpoint();
  ASSERT_TRUE(run(io_, [&]() -> asio::awaitable<void> {
    // Forced through the relays: no direct attempt, the relayed one at once.
    auto in = inputs(viewer, std::vector<udp::endpoint>(1, host.mux->local_endpoint()));
    in.internet = one_relay();
    in.internet.force_relay = true;
    in.connect_peer = relays.connector();
    auto r = co_await screen::relay::race_paths(std::move(in));
    EXPECT_TRUE(r);
    if (r) { EXPECT_EQ(r->path, "relay"); }
    // The host saw exactly one connection, so no direct attempt was made while relaying was
    // forced.
    EXPECT_TRUE(co_await eventually([&] { return closes.size() == 1; }));
    // The direct path wins; the relayed success that follows it is closed.
    relays.won.reset();
    in = inputs(viewer, std::vector<udp::endpoint>(1, host.mux->local_endpoint()));
    in.internet = one_relay();
    // The direct attempt gets a 100 ms head start, and the scripted relays then reach the host
    // after the race is already decided.
    in.relay_delay = 100ms;
    in.connect_peer = relays.connector();
    auto direct = co_await screen::relay::race_paths(std::move(in));
    EXPECT_TRUE(direct);
    if (direct) { EXPECT_EQ(direct->path, "direct"); }
    EXPECT_TRUE(co_await eventually([&] { return relays.won && relays.won->close_info(); }));
    // The late relayed connection was closed locally by the race, not by the host.
    if (relays.won && relays.won->close_info()) { EXPECT_EQ(relays.won->close_info()->kind, quic::CloseInfo::Kind::local); }
    // The first race's relayed winner stays open; a later race does not touch it.
    EXPECT_TRUE(r && !r->conn->close_info());
    EXPECT_TRUE(direct && !direct->conn->close_info());
    r = PathResult{};
    direct = PathResult{};
    relays.won.reset();
    co_await host.shut();
    co_await viewer.shut();
  }));
}

}  // namespace
