// Peer sessions and their control loop over real QUIC on loopback: ids, the arrival line and
// events, duplicates, every control message, the ends of a session, and the operations that
// write control messages.
#include <regex>

#include <gtest/gtest.h>

#include "call/node/ops.h"
#include "call/node/tasks.h"
#include "call/node/testing/fixture.h"

namespace call::node::testing {
namespace {

// It runs a node plus raw diallers and reads both the node's events and its log lines.
class SessionTest : public NodeFixture {
 protected:
  NodeConfig config() {
    NodeConfig c = NodeFixture::config();
    c.timings.ping_period = 1h;  // the node's own pings would mix with the frames read here
    return c;
  }
  std::shared_ptr<Peer> listed(std::size_t i = 0) {
    std::lock_guard lock(core().peers_mu);
    // Gives null when the table has fewer than i + 1 entries, so a test can check for presence
    // without indexing out of range.
    return i < core().peers.size() ? core().peers[i] : nullptr;
  }
  bool has_line(const std::string& pattern) {
    const std::regex re(pattern);
    for (auto l : log.lines()) {
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      if (std::regex_search(l, re)) return true;
    }
    return false;
  }
};

TEST_F(SessionTest, IdsArrivalLinesAndEventsAndTheSameIdOnReturn) {
  start_node(config());
  run([&]() -> asio::awaitable<void> {
    auto a = co_await dial();
    if (!a) co_return;
    // The mic flag set in the hello must come back in the first State event.
    const std::string h = hello({}, R"({"mic":true,"cam":false,"screen":false})");
    co_await a->write_frame(h);
    (void)co_await a->read_frame();
    // This is the name the fixture's admission check gives every device.
    const std::string name = "Ana " + a->device().substr(0, 4);
    const auto first = co_await drain();
    const std::vector<NodeEvent> want = {Joined{1, a->device(), name, "direct"},
                                         State{1, wire::PeerState{.mic = true}}, KeyNeeded{0},
                                         KeyNeeded{1}};
    EXPECT_EQ(first, want);
    // The log shows the device as its first 8 characters plus an ellipsis, and "somos 2" counts
    // the node and this one peer.
    EXPECT_TRUE(has_line("info llamada: entra #1 \\(aparato " + a->device().substr(0, 8) +
                         "…\\) por direct, rtt [0-9]+\\.[0-9] ms; somos 2$"));
    auto b = co_await join();
    if (!b) co_return;
    auto joined_b = co_await next<Joined>();
    EXPECT_EQ(joined_b ? joined_b->id : 0, 2);
    EXPECT_TRUE(has_line("entra #2 .* somos 3$"));

    // A bye produces Left with the reason "left", and the node closes the connection with code 0
    // and the reason "bye".
    co_await a->write_frame(R"({"op":"bye"})");
    {
      const auto got5 = co_await next<Left>();
      EXPECT_EQ(got5, (Left{1, a->device(), name, "left"}));
    }
    EXPECT_TRUE(log.has("info llamada: sale #1: left"));
    const auto info = co_await a->closed();
    EXPECT_TRUE(info && info->code == 0 && info->reason == "bye");
    RawOptions again;
    again.identity = a->identity();
    co_await a->shut();
    // Returning with the same identity means the same device string, so peer_id gives back id 1,
    // not a new id.
    auto back = co_await join(again);
    auto joined_back = co_await next<Joined>();
    EXPECT_EQ(joined_back ? joined_back->id : 0, 1);
    co_await b->shut();
    if (back) co_await back->shut();
  });
}

// Call control shows screen tiles at id | 32768, so ids stop below it.
TEST_F(SessionTest, TheIdsStopAt32767) {
  start_node(config());
  // Setting next_id makes this join receive the last id there is; the join after it must be
  // refused.
  core().next_id = kMaxPeerId;
  run([&]() -> asio::awaitable<void> {
    auto a = co_await join();
    if (!a) co_return;
    const auto last = co_await next<Joined>();
    EXPECT_EQ(last ? last->id : 0, kMaxPeerId);
    (void)co_await drain();
    auto b = co_await join();
    if (!b) co_return;
    const auto info = co_await b->closed();
    EXPECT_TRUE(info && info->code == 2 && info->reason == "sin números")
        << (info ? info->reason : "(not closed)");
    // This waits for 300 ms to show that the refused dialler produced no Joined event at all.
    const auto after = co_await drain(300ms);
    for (const auto& e : after) EXPECT_FALSE(std::holds_alternative<Joined>(e));
    EXPECT_FALSE(log.has("entra #32768"));
    co_await a->shut();
    co_await b->shut();
  });
}

// From the node's side both connections are incoming from the same device, so their ranks are
// equal and keeps_existing is false; the second one replaces the first.
TEST_F(SessionTest, TheSameDiallerAgainReplacesItsFirstConnectionSilently) {
  start_node(config());
  run([&]() -> asio::awaitable<void> {
    auto a = co_await join();
    if (!a) co_return;
    {
      const auto got6 = co_await next<Joined>();
      EXPECT_TRUE(got6);
    }
    (void)co_await drain();
    // A weak_ptr lets the test see the replaced entry freed without keeping it alive.
    std::weak_ptr<Peer> old = listed();
    RawOptions again;
    again.identity = a->identity();
    auto a2 = co_await join(again);
    const auto info = co_await a->closed();
    EXPECT_TRUE(info && info->code == 4 && info->reason == "dup");
    const auto events = co_await drain(300ms);
    EXPECT_FALSE(events.empty());
    // The replacement is listed with the device's same id, 1.
    if (!events.empty()) { EXPECT_EQ(std::get<Joined>(events[0]).id, 1); }
    for (const auto& e : events) EXPECT_FALSE(std::holds_alternative<Left>(e));
    EXPECT_FALSE(log.has("sale #"));
    // Its senders end and the replaced entry is freed.
    {
      const auto got7 = co_await relay_test::eventually([&] { return old.expired(); }, 1000ms);
      EXPECT_TRUE(got7);
    }
    co_await a->shut();
    if (a2) co_await a2->shut();
  });
}

TEST_F(SessionTest, ControlMessages) {
  start_node(config());
  run([&]() -> asio::awaitable<void> {
    auto a = co_await joined();
    if (!a) co_return;
    auto peer = listed();
    if (!peer) co_return;

    co_await a->write_frame(R"({"op":"ping","t":1234})");
    const auto pong = co_await a->read_frame();
    const std::regex pong_re(R"(^\{"op":"pong","t":1234,"s":([0-9]+)\}$)");
    std::smatch m;
    EXPECT_TRUE(pong && std::regex_match(*pong, m, pong_re)) << pong.value_or("(nothing)");
    if (m.size() == 2) {
      const double skew = std::abs(static_cast<double>(std::stoull(m[1])) - static_cast<double>(wall_us()));
      EXPECT_LT(skew, 1e6);
    }

    // None of these control messages may produce an event; the state message after them shows the
    // connection still works.
    const std::string ignored[] = {R"({"op":"pong","t":1,"s":2})", hello(), R"({"op":"welcome"})",
                                   R"({"op":"denied","reason":"x"})", R"({"op":"zzz"})"};
    for (const auto& f : ignored) co_await a->write_frame(f);
    {
      const auto got8 = (co_await drain()).empty();
      EXPECT_TRUE(got8);
    }

    co_await a->write_frame(R"({"op":"state","state":{"mic":false,"cam":true,"screen":true}})");
    const auto st = co_await next<State>();
    const wire::PeerState want{.cam = true, .screen = true};
    EXPECT_EQ(st, (State{1, want}));
    const auto stats = peer_stats(*node->node);
    EXPECT_TRUE(stats.size() == 1 && stats[0].state == want);

    // The join's own requests were just passed on: wait out the spacing first.
    co_await sleep_for(450ms);
    // Both flags are cleared so that the key messages below are shown to set them again.
    peer->need_key[0] = peer->need_key[1] = false;
    co_await a->write_frame(R"({"op":"key","track":0})");
    co_await a->write_frame(R"({"op":"key","track":0})");
    co_await a->write_frame(R"({"op":"key","track":1})");
    std::vector<NodeEvent> got = co_await drain();
    // The second request for track 0, inside the spacing, adds no second event.
    EXPECT_EQ(got, (std::vector<NodeEvent>{KeyNeeded{0}, KeyNeeded{1}}));
    EXPECT_TRUE(peer->need_key[0] && peer->need_key[1]);
    co_await sleep_for(450ms);
    peer->need_key[1] = false;
    co_await a->write_frame(R"({"op":"key","track":7})");
    got = co_await drain();
    // An unknown track number still passes through as KeyNeeded{7}, and the test expects the flag
    // of track 1 to be set by it.
    EXPECT_EQ(got, (std::vector<NodeEvent>{KeyNeeded{7}}));
    EXPECT_TRUE(peer->need_key[1]);
    // Flagged: a delta frame passes the peer by, a key frame is queued and clears the flag.
    send_video(*node->node, 1, {.seq = 1, .key = false}, base::Bytes(10, 1));
    {
      const auto got9 = co_await a->read_stream(300ms);
      // A delta frame on a flagged track reaches no stream within 300 ms.
      EXPECT_EQ(got9, std::nullopt);
    }
    send_video(*node->node, 1, {.seq = 2, .key = true}, base::Bytes(10, 1));
    const auto key_frame = co_await a->read_stream();
    // 36 bytes is the 26-byte prefix plus the 10-byte picture.
    EXPECT_TRUE(key_frame && key_frame->size() == 36);
    EXPECT_FALSE(peer->need_key[1]);
    co_await a->shut();
  });
}

struct EndCase {
  const char* name;
  base::Bytes raw;
};
class SessionEndTest : public SessionTest, public ::testing::WithParamInterface<EndCase> {};
TEST_P(SessionEndTest, AnUnreadableFrameCutsTheConnection) {
  start_node(config());
  run([&]() -> asio::awaitable<void> {
    auto a = co_await join();
    if (!a) co_return;
    {
      const auto got10 = co_await next<Joined>();
      EXPECT_TRUE(got10);
    }
    co_await a->write_raw(GetParam().raw);
    const auto left = co_await next<Left>();
    EXPECT_EQ(left ? left->reason : "", "conexión cortada");
    EXPECT_TRUE(log.has("llamada: sale #1: conexión cortada"));
    co_await a->shut();
  });
}
// Each raw case starts with a 4-byte big-endian length, as write_frame builds it. The first
// declares 65537 bytes; the second declares 2 bytes holding unfinished JSON. Both must cut the
// connection.
INSTANTIATE_TEST_SUITE_P(Table, SessionEndTest, ::testing::Values(
    EndCase{"declared_65537", {0x00, 0x01, 0x00, 0x01}},
    EndCase{"broken_json", {0x00, 0x00, 0x00, 0x02, '{', '"'}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, StateToEveryPeerKeyRequestsToOneAndStatistics) {
  start_node(config());
  run([&]() -> asio::awaitable<void> {
    std::vector<RawPeer> peers;
    for (int i = 0; i < 3; ++i) {
      auto p = co_await join();
      if (!p) co_return;
      peers.push_back(std::move(*p));
    }
    set_state(*node->node, wire::PeerState{.mic = true});
    for (auto& p : peers) {
      {
        const auto got11 = co_await p.read_frame();
        EXPECT_EQ(got11, R"({"op":"state","state":{"mic":true,"cam":false,"screen":false}})");
      }
    }
    // An id no peer has sends nothing to anyone.
    request_key(*node->node, 99, 0);
    {
      const auto got12 = co_await peers[0].read_frame(300ms);
      EXPECT_EQ(got12, std::nullopt);
    }
    // The second join holds id 2, so only peers[1] gets this key request.
    request_key(*node->node, 2, 1);
    {
      const auto got13 = co_await peers[1].read_frame();
      EXPECT_EQ(got13, R"({"op":"key","track":1})");
    }

    const auto stats = peer_stats(*node->node);
    EXPECT_EQ(stats.size(), 3u);
    if (!stats.empty()) {
      EXPECT_EQ(stats[0].id, 1);
      EXPECT_EQ(stats[0].path, "direct");
      EXPECT_EQ(stats[0].device, peers[0].device());
      EXPECT_EQ(stats[0].name, "Ana " + peers[0].device().substr(0, 4));
      // 600 is the node's rate at the time of the join, copied into each entry.
      EXPECT_EQ(stats[0].kbps, 600u);
      EXPECT_GT(stats[0].rtt_ms, 0);
      EXPECT_GT(stats[0].sent, 0u);
    }
    for (auto& p : peers) co_await p.shut();
  });
}

TEST_F(SessionTest, DroppingTheHandleEndsTheNode) {
  start_node(config());
  run([&]() -> asio::awaitable<void> {
    auto a = co_await join();
    if (!a) co_return;
    std::weak_ptr<NodeCore> gone = node->node->core();
    const auto at = addr();
    // Dropping the handle closes every connection with code 0 "bye" and stops accepting new ones.
    node.reset();
    const auto info = co_await a->closed();
    EXPECT_TRUE(info && info->code == 0 && info->reason == "bye");
    RawOptions brief;
    // A short idle timeout makes the refused dial fail quickly.
    brief.idle = 1s;
    auto refused = co_await RawPeer::dial(at, brief);
    EXPECT_FALSE(refused);
    // The ticker was the last task to hold the node.
    {
      const auto got14 = co_await relay_test::eventually([&] { return gone.expired(); }, 1000ms);
      EXPECT_TRUE(got14);
    }
    co_await a->shut();
  });
}

}  // namespace
}  // namespace call::node::testing
