// Dials of a node against raw doors on loopback: the dials that need nothing, the door's
// answers, wrong peers, the joiner's own check, the failure line, a given-up dial, and the
// bounds on addresses and roster dials.
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "call/node/dial.h"
#include "call/node/testing/fixture.h"

namespace call::node::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

// Same as the fixture's config, except direct_timeout is cut from 4 s to 1 s.
class DialTest : public NodeFixture {
 protected:
  NodeConfig config() {
    NodeConfig c = NodeFixture::config();
    c.direct_timeout = 1s;
    return c;
  }
  // Everyone passes but the devices in `refused`, who get "not_member".
  void start_checked() {
    // `refused` is changed by the test coroutine and read by the check, so both sides take
    // refused_mu.
    start_node(config(), [this](const std::string& device) -> base::Result<std::string> {
      std::lock_guard lock(refused_mu);
      if (refused.contains(device)) return base::fail(base::Error("not_member"));
      return anyone(device);
    });
  }
  RawDoor door() {
    auto d = RawDoor::open(io.get_executor());
    EXPECT_TRUE(d) << d.error().display();
    return std::move(*d);
  }
  // Counts lines rather than occurrences: a line that contains the text twice counts once.
  std::size_t count(const std::string& text) {
    std::size_t n = 0;
    for (const auto& l : log.lines()) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  // Turns a result into one comparable string: "ok" or the error's display.
  std::string display(const DialResult& r) { return r ? "ok" : r.error().display(); }
  asio::awaitable<DialResult> join_door(const RawDoor& d) {
    std::vector<udp::endpoint> addrs = {d.addr()};
    co_return co_await node::join(*node->node, d.device(), std::move(addrs));
  }
  // The door's side of a greeting: reads the hello and writes `answer` (none: stays silent).
  static asio::awaitable<std::optional<RawPeer>> answer(RawDoor& d, std::string answer) {
    auto p = co_await d.accept();
    if (!p) co_return std::nullopt;
    auto hello = co_await p->read_frame();
    EXPECT_TRUE(hello && hello->starts_with(R"({"op":"hello")")) << hello.value_or("(nothing)");
    if (!answer.empty()) co_await p->write_frame(answer);
    co_return p;
  }

  std::mutex refused_mu;
  std::set<std::string> refused;
};

TEST_F(DialTest, OwnListedAndBeingDialledDevicesSucceedAtOnceOpeningNothing) {
  start_node(config());
  run([&]() -> asio::awaitable<void> {
    auto d = door();
    auto listed = co_await joined();
    if (!listed) co_return;
    std::vector<udp::endpoint> at = {d.addr()};
    auto own = co_await node::dial(node->node->core(), core().device, at, true);
    EXPECT_TRUE(own);
    auto again = co_await node::dial(node->node->core(), listed->device(), at, true);
    EXPECT_TRUE(again);
    {
      // Claiming the door by hand makes it look as if a dial to it is already running.
      std::lock_guard lock(core().dialling_mu);
      core().dialling.insert(d.device());
    }
    auto busy = co_await node::dial(node->node->core(), d.device(), at, true);
    EXPECT_TRUE(busy);
    // The wait gives any stray dial time to reach the door before its connection count is checked.
    co_await sleep_for(300ms);
    EXPECT_EQ(d.endpoint()->connection_count(), 0u);
    EXPECT_EQ(count("no se llega"), 0u);
    d.close();
    co_await listed->shut();
  });
}

TEST_F(DialTest, NoAddressAndNoRelayIsUnreachableAndLoggedWithTheShortId) {
  start_node(config());
  run([&]() -> asio::awaitable<void> {
    // A 64-character id is logged as its first eight characters followed by an ellipsis.
    const std::string device(64, 'c');
    std::vector<udp::endpoint> none;
    auto door_dial = co_await node::join(*node->node, device, none);
    EXPECT_EQ(display(door_dial), "unreachable: sin direcciones");
    EXPECT_TRUE(log.has("info llamada: no se llega a cccccccc… (unreachable: sin direcciones)"));
    EXPECT_EQ(count(" [de la lista]"), 0u);
    // An id of seven characters is shown whole; it cannot decode as a key, so no relay either.
    auto short_id = co_await node::dial(node->node->core(), "abcdefg", none, false);
    EXPECT_EQ(display(short_id), "unreachable: sin direcciones");
    EXPECT_TRUE(log.has("info llamada: no se llega a abcdefg… (unreachable: sin direcciones) [de la lista]"));
  });
}

// Odd ops, including a hello sent back, give "respuesta rara"; denied passes its reason through; a
// welcome from a refused door is denied by the joiner's own check; an accepted welcome yields
// Joined and State events.
TEST_F(DialTest, TheDoorsAnswers) {
  start_checked();
  struct Case {
    std::string answer, want;
    bool refuse_door = false;
  };
  const std::vector<Case> cases = {
      {R"({"op":"ping","t":1})", "unreachable: respuesta rara"},
      {R"({"op":"hello","call":"x","token":"","proto":1})", "unreachable: respuesta rara"},
      {R"({"op":"nuevo"})", "unreachable: respuesta rara"},
      {R"({"op":"denied","reason":"full"})", "denied: full"},
      {R"({"op":"welcome","state":{"mic":false,"cam":false,"screen":false},"roster":[]})", "denied: not_member", true},
      {R"({"op":"welcome","state":{"mic":true,"cam":false,"screen":false},"roster":[]})", "ok"},
  };
  run([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.answer);
      auto d = door();
      if (c.refuse_door) {
        std::lock_guard lock(refused_mu);
        refused.insert(d.device());
      }
      // `&&` waits for both the join and the door's side and returns both results together.
      auto [result, peer] = co_await (join_door(d) && answer(d, c.answer));
      EXPECT_EQ(display(result), c.want);
      if (c.want != "ok") {
        EXPECT_TRUE(log.has("info llamada: no se llega a " + short_device(d.device()) + " (" + c.want + ")"));
      }
      if (c.refuse_door && peer) {
        const auto info = co_await peer->closed();
        EXPECT_TRUE(info && info->code == 2 && info->reason == "not_member")
            << (info ? info->reason : "(open)");
      }
      if (c.want == "ok") {
        const auto joined = co_await next<Joined>();
        // The name "Ana " plus the first four characters comes from the fixture's admission check;
        // the path is "direct".
        EXPECT_EQ(joined, (Joined{1, d.device(), "Ana " + d.device().substr(0, 4), "direct"}));
        const auto state = co_await next<State>();
        EXPECT_TRUE(state && state->state.mic);
      }
      if (peer) co_await peer->shut();
      d.close();
    }
  });
}

// The door's endpoint holds another identity than the expected 64 'd' id, so the path race reports
// wrong_peer and closes the connection with code 1 and reason "wrong peer".
TEST_F(DialTest, AnotherDeviceAtTheAddressIsAWrongPeerAndSeesItsConnectionClosed) {
  start_node(config());
  run([&]() -> asio::awaitable<void> {
    auto d = door();
    const std::string expected(64, 'd');
    auto door_side = [&]() -> asio::awaitable<std::optional<quic::CloseInfo>> {
      // `within` bounds each wait at 3 s, so a join that never connects cannot hang the test.
      auto incoming = co_await within(3s, d.endpoint()->accept());
      if (!incoming || !*incoming) co_return std::nullopt;
      auto conn = co_await (*incoming)->accept();
      if (!conn) co_return std::nullopt;
      co_return co_await within(3s, (*conn)->closed());
    };
    std::vector<udp::endpoint> at = {d.addr()};
    auto [result, info] = co_await (node::join(*node->node, expected, at) && door_side());
    EXPECT_EQ(display(result), "wrong_peer");
    EXPECT_TRUE(info && info->code == 1 && info->reason == "wrong peer");
    d.close();
  });
}

TEST_F(DialTest, AGivenUpJoinLeavesDiallingAndTheNextJoinConnects) {
  start_node(config());
  run([&]() -> asio::awaitable<void> {
    auto d = door();
    // The door reads the hello and stays silent; the join is given up 1.5 s in.
    auto given_up = co_await (within(1500ms, join_door(d)) && answer(d, ""));
    EXPECT_FALSE(std::get<0>(given_up));
    {
      std::lock_guard lock(core().dialling_mu);
      // An empty set shows the guard released the device even though the dial never returned.
      EXPECT_TRUE(core().dialling.empty());
    }
    if (auto& p = std::get<1>(given_up)) co_await p->shut();
    // A welcome without a state field is still accepted.
    const std::string welcome = R"({"op":"welcome","roster":[]})";
    auto [result, peer] = co_await (join_door(d) && answer(d, welcome));
    EXPECT_EQ(display(result), "ok");
    const auto joined = co_await next<Joined>();
    EXPECT_TRUE(joined && joined->device == d.device());
    if (peer) co_await peer->shut();
    d.close();
  });
}

TEST_F(DialTest, AWelcomeOfTwentyStartsMaxPeersRosterDials) {
  start_node(config());
  run([&]() -> asio::awaitable<void> {
    auto d = door();
    std::string roster;
    for (int i = 0; i < 20; ++i) {
      // The two-digit suffix keeps every id at 64 characters, for example 62 'a' followed by "07".
      const std::string device = std::string(62, 'a') + (i < 10 ? "0" : "") + std::to_string(i);
      roster += std::string(roster.empty() ? "" : ",") + R"({"device":")" + device + R"(","name":"X","addrs":[]})";
    }
    const std::string welcome = R"({"op":"welcome","roster":[)" + roster + "]}";
    auto [result, peer] = co_await (join_door(d) && answer(d, welcome));
    EXPECT_EQ(display(result), "ok");
    // The roster dials are detached; this wait gives them time to fail and log.
    co_await sleep_for(500ms);
    // Every roster entry has no addresses, so each started dial logs exactly one such line; the
    // count therefore equals the number of dials started.
    EXPECT_EQ(count("(unreachable: sin direcciones) [de la lista]"), core().config.max_peers);
    if (peer) co_await peer->shut();
    d.close();
  });
}

TEST_F(DialTest, ADialTriesAtMostSixteenAddresses) {
  start_node(config());
  run([&]() -> asio::awaitable<void> {
    std::vector<udp::socket> sinks;
    std::vector<udp::endpoint> addrs;
    for (int i = 1; i <= 100; ++i) {
      // Each sink binds its own loopback address with a port chosen by the system.
      udp::endpoint at(asio::ip::make_address("127.0.3." + std::to_string(i)), 0);
      sinks.emplace_back(io, at);
      addrs.push_back(sinks.back().local_endpoint());
    }
    const std::string device(64, 'e');
    auto result = co_await node::dial(node->node->core(), device, std::move(addrs), false);
    EXPECT_EQ(display(result).substr(0, 13), "unreachable: ");
    std::size_t reached = 0;
    // A sink with pending bytes received at least one datagram, so exactly the tried addresses are
    // counted.
    for (auto& s : sinks) reached += s.available() > 0 ? 1 : 0;
    EXPECT_EQ(reached, kMaxDialAddrs);
  });
}

}  // namespace
}  // namespace call::node::testing
