// Real nodes on loopback calling each other: the mesh a join builds, two nodes dialling each
// other at once, the admission re-check, leaving, and the redial of a lost peer.
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "call/node/dial.h"
#include "call/node/ops.h"
#include "call/node/testing/fixture.h"
#include "call/wire/media.h"
#include "screen/settings/internet_config.h"

namespace call::node::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

// Whether a socket of our own can take the UDP port `at` now.
bool port_free(const udp::endpoint& at) {
  // Opens and binds a throwaway socket; an error at either step counts as taken. The socket closes
  // when `probe` goes out of scope, which frees the port again.
  asio::io_context io;
  udp::socket probe(io);
  boost::system::error_code ec;
  probe.open(at.protocol(), ec);
  if (!ec) probe.bind(at, ec);
  return !ec;
}

class MeshTest : public NodeFixture {
 protected:
  NodeConfig config() {
    NodeConfig c = NodeFixture::config();
    // A ":0" announcement is rewritten by own_addrs to the bound port, so each node announces
    // loopback at its real port.
    c.announce = std::vector<std::string>{"127.0.0.1:0"};
    c.direct_timeout = 500ms;
    // The short redial wait and window let the redial cases finish within a few seconds.
    c.timings.redial_wait = 200ms;
    c.timings.redial_window = 1500ms;
    return c;
  }
  // Everyone passes but the devices in `refused`, who get "not_member".
  AdmissionCheck checked() {
    return [this](const std::string& device) -> base::Result<std::string> {
      // `refused` is changed by the test body while the nodes run their checks, so every read
      // takes refused_mu.
      std::lock_guard lock(refused_mu);
      if (refused.contains(device)) return base::fail(base::Error("not_member"));
      return anyone(device);
    };
  }
  Started other(NodeConfig c) {
    // Starts another node on the same executor, with a new identity and the same admission check
    // as the main node.
    auto s = start(io.get_executor(), new_identity(), std::move(c), checked());
    EXPECT_TRUE(s) << s.error().display();
    return std::move(*s);
  }
  static std::vector<udp::endpoint> at(const CallNode& n) { return screen::parse_addrs(n.addrs()); }
  // Dials `door` under its device id at the addresses it announces.
  static asio::awaitable<DialResult> join_node(CallNode& joiner, const CallNode& door) {
    auto addrs = at(door);
    co_return co_await node::join(joiner, door.core()->device, std::move(addrs));
  }
  static std::size_t listed(const CallNode& n) {
    std::lock_guard lock(n.core()->peers_mu);
    return n.core()->peers.size();
  }
  static std::shared_ptr<Peer> peer(const CallNode& n, std::size_t i = 0) {
    std::lock_guard lock(n.core()->peers_mu);
    return i < n.core()->peers.size() ? n.core()->peers[i] : nullptr;
  }
  template <class E>
  static asio::awaitable<std::optional<E>> next_of(NodeEvents& events, Duration limit = 3s) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      auto e = co_await within(std::chrono::duration_cast<Duration>(end - Clock::now()), events.receive());
      if (!e || !*e) break;
      if (auto* want = std::get_if<E>(&**e)) co_return *want;
    }
    co_return std::nullopt;
  }
  static std::vector<NodeEvent> pending(NodeEvents& events) {
    // Takes only the events already queued, without waiting.
    std::vector<NodeEvent> out;
    while (auto e = events.try_receive()) out.push_back(std::move(*e));
    return out;
  }
  std::size_t count(const std::string& text) {
    // Counts log lines that contain `text`; a line that contains it twice counts once.
    std::size_t n = 0;
    for (const auto& l : log.lines()) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  // Lists built outside the coroutines: GCC 12 cannot take braced lists inside them.
  template <class T, class... Rest>
  static std::vector<T*> all(T& first, Rest&... rest) {
    return {&first, &rest...};
  }
  // Lets the other nodes go and what they started wind down.
  asio::awaitable<void> release(std::vector<Started*> nodes) {
    // Drops each handle and then waits up to 6 s for every core to expire. Each core expires only
    // once the tasks holding its shared pointer have ended.
    std::vector<std::weak_ptr<NodeCore>> gone;
    for (auto* s : nodes) {
      gone.push_back(s->node->core());
      s->node.reset();
    }
    EXPECT_TRUE(co_await relay_test::eventually(
        [&] { return std::all_of(gone.begin(), gone.end(), [](auto& w) { return w.expired(); }); }, 6000ms));
  }

  std::mutex refused_mu;
  std::set<std::string> refused;
};

TEST_F(MeshTest, AJoinAtTheDoorBuildsTheMeshAndMediaReachesEveryone) {
  start_node(config(), checked());
  run([&]() -> asio::awaitable<void> {
    CallNode& a = *node->node;
    Started b = other(config());
    Started c = other(config());
    auto b_joined = co_await join_node(*b.node, a);
    EXPECT_TRUE(b_joined) << b_joined.error().display();
    auto c_joined = co_await join_node(*c.node, a);
    EXPECT_TRUE(c_joined) << c_joined.error().display();
    // C's welcome named B; C dials it on its own.
    EXPECT_TRUE(co_await relay_test::eventually(
        [&] { return listed(a) == 2 && listed(*b.node) == 2 && listed(*c.node) == 2; }, 2000ms));
    for (const CallNode* n : all(a, *b.node, *c.node)) {
      for (const auto& s : peer_stats(*n)) EXPECT_EQ(s.path, "direct");
    }
    const auto c_on_b = co_await next_of<Joined>(b.events);  // A first, then C
    const auto c_on_b2 = co_await next_of<Joined>(b.events);
    EXPECT_TRUE(c_on_b && c_on_b->device == a.core()->device);
    EXPECT_TRUE(c_on_b2 && c_on_b2->device == c.node->core()->device);
    // C dialled B itself, so C's second entry is the outgoing one.
    EXPECT_EQ(peer(*c.node, 1) ? peer(*c.node, 1)->outgoing : false, true);

    // Audio from B reaches A and C, each under B's id there.
    const base::Bytes packet(14, 7);
    // Twenty packets go out 5 ms apart; at least 15 must reach A and C, which leaves room for lost
    // datagrams.
    for (int i = 0; i < 20; ++i) {
      send_audio(*b.node, packet);
      co_await sleep_for(5ms);
    }
    co_await sleep_for(200ms);
    for (auto* events : all(node->events, c.events)) {
      int audio = 0;
      for (const auto& e : pending(*events)) {
        if (const auto* au = std::get_if<Audio>(&e)) audio += au->data == packet ? 1 : 0;
      }
      EXPECT_GE(audio, 15);
    }
    co_await release(all(b, c));
  });
}

TEST_F(MeshTest, TwoNodesDiallingEachOtherAtOnceKeepTheConnectionTheSmallerIdDialled) {
  start_node(config(), checked());
  run([&]() -> asio::awaitable<void> {
    CallNode& a = *node->node;
    Started b = other(config());
    // The && operator runs both joins at once and waits for both results.
    auto [ab, ba] = co_await (join_node(a, *b.node) && join_node(*b.node, a));
    EXPECT_TRUE(ab && ba);
    co_await sleep_for(500ms);
    EXPECT_EQ(listed(a), 1u);
    EXPECT_EQ(listed(*b.node), 1u);
    const bool a_smaller = a.core()->device < b.node->core()->device;
    auto on_a = peer(a);
    auto on_b = peer(*b.node);
    if (on_a && on_b) {
      EXPECT_EQ(on_a->outgoing, a_smaller);
      EXPECT_EQ(on_b->outgoing, !a_smaller);
      // Both entries are the same connection: the port A sends from is the one B sees as the
      // remote port.
      EXPECT_EQ(on_a->conn->local_address().port(), on_b->conn->remote_address().port());
    }
    for (auto* events : all(node->events, b.events)) {
      for (const auto& e : pending(*events)) EXPECT_FALSE(std::holds_alternative<Left>(e));
    }
    // No log line of the kind written when a peer goes out, as "sale #1: timeout" in the redial
    // case, may appear.
    EXPECT_EQ(count("sale #"), 0u);
    co_await release(all(b));
  });
}

// A peer that closes as the losing duplicate and never lists its other connection leaves
// all the same, once the wait for that connection is over.
TEST_F(MeshTest, ADuplicateClosedByThePeerThatIsNotReplacedStillLeaves) {
  start_node(config(), checked());
  run([&]() -> asio::awaitable<void> {
    auto p = co_await joined();
    if (!p) co_return;
    // Closing with the duplicate code makes the node wait for a replacement connection that never
    // comes.
    p->conn()->close(kCloseDup, "dup");
    const auto at = Clock::now();
    const auto left = co_await next<Left>(5s);
    EXPECT_TRUE(left && left->device == p->device() && left->reason == "conexión cortada");
    // The Left comes only after that wait, at least 2.5 s after the close.
    EXPECT_GE(Clock::now() - at, 2500ms);
    co_await p->shut();
  });
}

TEST_F(MeshTest, TickClosesTheRefusedPeerAndLeavesTheOthers) {
  start_node(config(), checked());
  run([&]() -> asio::awaitable<void> {
    CallNode& a = *node->node;
    Started b = other(config());
    Started c = other(config());
    EXPECT_TRUE(co_await join_node(*b.node, a));
    EXPECT_TRUE(co_await join_node(*c.node, a));
    EXPECT_TRUE(co_await relay_test::eventually([&] { return listed(a) == 2 && listed(*c.node) == 2; }));
    const std::string c_device = c.node->core()->device;
    std::uint16_t c_id = 0;
    for (const auto& s : peer_stats(a)) c_id = s.device == c_device ? s.id : c_id;
    auto a_on_c = peer(*c.node);
    {
      std::lock_guard lock(refused_mu);
      refused.insert(c_device);
    }
    // The tick runs the admission check again for every peer, and C now fails it.
    tick(a);
    EXPECT_TRUE(log.has("info llamada: participante " + std::to_string(c_id) + " fuera: not_member"));
    const auto left = co_await next_of<Left>(c.events);
    EXPECT_TRUE(left && left->device == a.core()->device && left->reason == "conexión cortada");
    const auto info = a_on_c ? a_on_c->conn->close_info() : std::nullopt;
    // A closes C with code 2 and the check's reason, and C sees this as a cut connection.
    EXPECT_TRUE(info && info->code == 2 && info->reason == "not_member");
    co_await sleep_for(300ms);
    EXPECT_EQ(listed(a), 1u);
    if (auto left_on_a = peer(a)) { EXPECT_EQ(left_on_a->device, b.node->core()->device); }
    // Only A dropped C; B keeps both of its peers.
    EXPECT_EQ(listed(*b.node), 2u);  // A and C
    co_await release(all(b, c));
  });
}

TEST_F(MeshTest, LeaveSaysByeToEveryPeerAndNobodyRedials) {
  start_node(config(), checked());
  run([&]() -> asio::awaitable<void> {
    CallNode& a = *node->node;
    Started b = other(config());
    Started c = other(config());
    EXPECT_TRUE(co_await join_node(*b.node, a));
    EXPECT_TRUE(co_await join_node(*c.node, a));
    EXPECT_TRUE(co_await relay_test::eventually([&] { return listed(a) == 2; }));
    (void)pending(node->events);
    auto b_conn = peer(*b.node)->conn;
    const auto at = Clock::now();
    co_await leave(a);
    // Leaving says bye to both peers within a second.
    EXPECT_LE(Clock::now() - at, 1000ms);
    int lefts = 0;
    for (const auto& e : pending(node->events)) {
      if (const auto* l = std::get_if<Left>(&e)) lefts += l->reason == "left" ? 1 : 0;
    }
    EXPECT_EQ(lefts, 2);
    EXPECT_TRUE(peer_stats(a).empty());
    EXPECT_TRUE(relay_status(a).empty());
    for (auto* events : all(b.events, c.events)) {
      const auto left = co_await next_of<Left>(*events);
      EXPECT_TRUE(left && left->device == a.core()->device && left->reason == "left");
    }
    const auto info = b_conn->close_info();
    EXPECT_TRUE(info && info->code == 0 && info->reason == "bye");
    // 600 ms is longer than the 200 ms redial wait, so any redial of A would have logged a failure
    // to reach it by now.
    co_await sleep_for(600ms);
    EXPECT_EQ(count("no se llega"), 0u);
    co_await release(all(b, c));
  });
}

// Nodes that leave a call with peers and let their handles go free their ports at once, though
// their peers' tasks sleep far longer than that between their rounds.
TEST_F(MeshTest, NodesThatLeftWithPeersLetTheirPortsGoWithTheirHandles) {
  NodeConfig c = config();
  // The long ping period makes the peers' tasks sleep far longer than the 1.5 s allowed below.
  c.timings.ping_period = 30s;
  start_node(c, checked());
  run([&]() -> asio::awaitable<void> {
    Started a = other(c);
    Started b = other(c);
    EXPECT_TRUE(co_await join_node(*a.node, *node->node));
    EXPECT_TRUE(co_await join_node(*b.node, *node->node));
    EXPECT_TRUE(co_await relay_test::eventually(
        [&] { return listed(*node->node) == 2 && listed(*a.node) == 2 && listed(*b.node) == 2; }));
    // A leaves with two peers, then B with one.
    const auto leaving = all(a, b);
    for (Started* s : leaving) {
      // The endpoint and a weak pointer to the core are taken before the handle is dropped,
      // because afterwards the core may already be gone.
      const udp::endpoint at = s->node->core()->endpoint->local_endpoint();
      std::weak_ptr<NodeCore> core = s->node->core();
      co_await leave(*s->node);
      s->node.reset();
      EXPECT_TRUE(co_await relay_test::eventually([&] { return core.expired() && port_free(at); }, 1500ms))
          << "port " << at.port() << " still taken";
    }
  });
}

TEST_F(MeshTest, ALostDialledPeerIsRedialledAndComesBackWithItsId) {
  NodeConfig c = config();
  // A 200 ms keep-alive with a 1 s idle time-out lets a silent connection end within about a
  // second.
  c.keep_alive = 200ms;
  c.idle_timeout = 1s;
  start_node(c, checked());
  run([&]() -> asio::awaitable<void> {
    CallNode& a = *node->node;
    Started b = other(c);
    EXPECT_TRUE(co_await join_node(*b.node, a));
    const auto first = co_await next_of<Joined>(b.events);
    auto on_a = peer(a);
    if (!first || !on_a) co_return;
    // A stops answering on this connection: both ends meet their idle time-out.
    on_a->conn->go_silent();
    const auto b_left = co_await next_of<Left>(b.events);
    EXPECT_TRUE(b_left && b_left->reason == "timeout");
    const auto again = co_await next_of<Joined>(b.events);
    // The peer comes back under the same id it had before.
    EXPECT_TRUE(again && again->id == first->id && again->device == a.core()->device);
    EXPECT_TRUE(co_await relay_test::eventually([&] { return listed(a) == 1 && peer(a) != on_a; }));
    // The new entry on A is not the old one and was not dialled by A.
    if (auto back = peer(a)) { EXPECT_FALSE(back->outgoing); }
    EXPECT_TRUE(log.has("sale #1: timeout"));
    co_await release(all(b));
  });
}

TEST_F(MeshTest, RedialsOfAGoneDoorStopAfterTheWindow) {
  start_node(config(), checked());
  run([&]() -> asio::awaitable<void> {
    Started a = other(config());
    EXPECT_TRUE(co_await join_node(*node->node, *a.node));
    const std::string gone = short_device(a.node->core()->device);
    // Dropping A's handle closes its connections with 0 "bye" but sends no bye message, so the
    // joiner takes it as a lost peer.
    co_await release(all(a));
    const auto left = co_await next<Left>();
    EXPECT_TRUE(left && left->reason == "conexión cortada");
    // 2.5 s covers the 1.5 s redial window with 200 ms waits between attempts, so at least two
    // failures are logged.
    co_await sleep_for(2500ms);
    const std::size_t failures = count("no se llega a " + gone);
    EXPECT_GE(failures, 2u);
    co_await sleep_for(1000ms);
    // One more second brings no new failure, and nothing is left in the dialling set.
    EXPECT_EQ(count("no se llega a " + gone), failures);
    std::lock_guard lock(core().dialling_mu);
    EXPECT_TRUE(core().dialling.empty());
  });
}

}  // namespace
}  // namespace call::node::testing
