// Media over real QUIC on loopback: what the receive tasks pass on, what send_audio and
// send_video put on the wire, drops for a peer that cannot take more, the write deadlines of
// a peer that never reads, a stopped stream, and the end of the senders with their session.
#include <gtest/gtest.h>

#include "call/node/ops.h"
#include "call/node/tasks.h"
#include "call/node/testing/fixture.h"
#include "call/wire/media.h"

namespace call::node::testing {
namespace {

// Cases run against one node started by the fixture, with test peers that join over QUIC and read
// or write media on the raw connection.
class MediaTest : public NodeFixture {
 protected:
  // Stretches the ping period to an hour so that no ping round falls inside any case here.
  NodeConfig config() {
    NodeConfig c = NodeFixture::config();
    c.timings.ping_period = 1h;
    c.timings.tick = 3s;  // the rate pass resets `dropped`; the cases here read it sooner
    return c;
  }
  // Takes the node's peer list lock and returns the i-th entry, or null when fewer than i+1 peers
  // are listed. The shared pointer keeps the entry alive after the lock is dropped, so a case can
  // keep reading its counters. For example, with one peer joined, listed(1) is null.
  std::shared_ptr<Peer> listed(std::size_t i = 0) {
    std::lock_guard lock(core().peers_mu);
    return i < core().peers.size() ? core().peers[i] : nullptr;
  }
  // Fills `size` bytes with 0x11 and then writes `head` over the start. For example, bytes({0x01,
  // 0x07}, 14) is 01 07 followed by twelve 0x11 bytes. `head` must not be longer than `size`.
  base::Bytes bytes(std::initializer_list<std::uint8_t> head, std::size_t size) {
    base::Bytes b(size, 0x11);
    std::copy(head.begin(), head.end(), b.begin());
    return b;
  }
  // Sends one key frame of `size` bytes of 0x22 on `track` through send_video, with a fixed 4x2
  // header; seq defaults to 1.
  void key_frame(std::uint8_t track, std::size_t size, std::uint64_t seq = 1) {
    send_video(*node->node, track, {.seq = seq, .key = true, .width = 4, .height = 2},
               base::Bytes(size, 0x22));
  }
};

// Of the three datagrams, only the 14-byte one that starts with 0x01 comes out. It comes out as 13
// bytes, with the leading 0x01 taken off.
TEST_F(MediaTest, OnlyAudioDatagramsPassOn) {
  start_node(config());
  run([&]() -> asio::awaitable<void> {
    auto a = co_await joined();
    if (!a) co_return;
    EXPECT_TRUE(a->send_datagram(bytes({0x01}, 13)));
    EXPECT_TRUE(a->send_datagram(bytes({0x02}, 20)));
    EXPECT_TRUE(a->send_datagram(bytes({0x01, 0x07}, 14)));
    const auto events = co_await drain(300ms);
    EXPECT_EQ(events, (std::vector<NodeEvent>{Audio{1, bytes({0x07}, 13)}}));
    co_await a->shut();
  });
}

TEST_F(MediaTest, VideoStreamsPassOnWholeFramesOnly) {
  start_node(config());
  run([&]() -> asio::awaitable<void> {
    auto a = co_await joined();
    if (!a) co_return;
    const base::MediaHeader h{.seq = 9, .capture_us = 8, .key = true, .width = 7, .height = 6};
    const auto empty_frame = wire::video_prefix({0, h});
    auto track5 = base::Bytes(empty_frame.begin(), empty_frame.end());
    // The first prefix byte carries the track, as the expected Video{5, ...} event shows.
    track5[0] = 5;
    track5.insert(track5.end(), {1, 2, 3});
    const base::Bytes none, short_head(25, 0), too_long(8388635, 0);
    co_await a->send_uni(none);
    co_await a->send_uni(short_head);
    co_await a->send_uni(empty_frame);
    co_await a->send_uni(too_long);
    co_await a->send_uni(track5);
    // track5 comes after 8 MiB the node must read and drop, slow under sanitizers.
    const auto events = co_await collect(2);
    // The empty stream, the short one and the oversized one produce no event. The empty frame and
    // track5 each come out with the header sent and the bytes that follow the prefix.
    EXPECT_EQ(events, (std::vector<NodeEvent>{Video{0, 1, h, {}}, Video{5, 1, h, {1, 2, 3}}}));
    co_await a->shut();
  });
}

// The send made before anyone joined is not kept for later: each peer's first datagram comes from
// the second send. The node puts the byte 1 before each packet, so an empty packet goes out as the
// single byte {1}.
TEST_F(MediaTest, AudioGoesToEveryPeerAsOneDatagram) {
  start_node(config());
  run([&]() -> asio::awaitable<void> {
    const base::Bytes packet = {9, 8, 7};
    send_audio(*node->node, packet);  // nobody to send to
    auto a = co_await join();
    auto b = co_await join();
    if (!a || !b) co_return;
    send_audio(*node->node, packet);
    send_audio(*node->node, {});
    for (auto* p : {&*a, &*b}) {
      const auto first = co_await p->read_datagram();
      const auto second = co_await p->read_datagram();
      EXPECT_EQ(first, (base::Bytes{1, 9, 8, 7}));
      EXPECT_EQ(second, (base::Bytes{1}));
    }
    co_await a->shut();
    co_await b->shut();
  });
}

TEST_F(MediaTest, ANewPeerGetsNoDeltaFrameBeforeAKeyFrame) {
  start_node(config());
  run([&]() -> asio::awaitable<void> {
    auto a = co_await join();
    if (!a) co_return;
    const base::MediaHeader delta{.seq = 1, .key = false, .width = 2, .height = 2};
    const base::MediaHeader key{.seq = 2, .capture_us = 5, .key = true, .width = 2, .height = 2};
    send_video(*node->node, 0, delta, base::Bytes(5, 1));
    // The delta frame must not reach a peer that has no key frame yet, so the read times out and
    // gives nullopt.
    const auto nothing = co_await a->read_stream(300ms);
    EXPECT_EQ(nothing, std::nullopt);
    const base::Bytes picture = {4, 5, 6};
    send_video(*node->node, 0, key, picture);
    const auto got = co_await a->read_stream();
    const auto prefix = wire::video_prefix({0, key});
    base::Bytes want(prefix.begin(), prefix.end());
    want.insert(want.end(), picture.begin(), picture.end());
    // A key frame arrives on its stream as the track-0 video prefix followed by the picture bytes,
    // with nothing else.
    EXPECT_EQ(got, want);
    co_await a->shut();
  });
}

TEST_F(MediaTest, AFullQueueDropsForThatPeerAloneAndAsksForOneKeyFrame) {
  start_node(config());
  run([&]() -> asio::awaitable<void> {
    RawOptions no_streams;
    // With no unidirectional streams allowed, the node can never open a stream to this peer, so
    // that peer's camera sender stays stuck on its first frame.
    no_streams.tune = [](quic::TransportSettings& t) { t.max_streams_uni = 0; };
    auto stuck = co_await join(no_streams);
    auto fine = co_await join();
    if (!stuck || !fine) co_return;
    co_await sleep_for(450ms);  // past the join's own key requests
    (void)co_await drain();
    // Entries 0 and 1 are taken to be `stuck` and `fine`, in the order they joined.
    auto s = listed(0);
    auto f = listed(1);
    key_frame(0, 100, 1);
    co_await sleep_for(50ms);  // its sender takes it and waits for a stream
    for (std::uint64_t seq = 2; seq <= 5; ++seq) {
      key_frame(0, 100, seq);
      co_await sleep_for(5ms);  // the other peer's sender keeps up
    }
    // After five frames only the stuck peer has dropped one; the fine peer's sender took every
    // frame in turn.
    EXPECT_EQ(s->dropped, 1u);
    EXPECT_EQ(f->dropped, 0u);
    EXPECT_TRUE(s->need_key[0]);
    const auto events = co_await drain(100ms);
    // The drop asks for a key frame once, as a single KeyNeeded for track 0.
    EXPECT_EQ(events, (std::vector<NodeEvent>{KeyNeeded{0}}));
    key_frame(0, 100, 6);
    // The next frame for the stuck peer is dropped on the spot, and the following drain shows that
    // it asks for no further key frame.
    EXPECT_EQ(s->dropped, 2u);
    const auto later = co_await drain(100ms);
    EXPECT_TRUE(later.empty());
    // The fine peer still gets all six frames, each on a stream of its own.
    for (int i = 0; i < 6; ++i) {
      const auto frame = co_await fine->read_stream();
      EXPECT_TRUE(frame);
    }
    co_await stuck->shut();
    co_await fine->shut();
  });
}

// One row of the deadline table: `name` becomes the test name suffix, `track` picks the video
// queue, and `deadline` is the write time expected before the reset.
struct DeadlineCase {
  const char* name;
  std::uint8_t track;
  Duration deadline;
};
class DeadlineTest : public MediaTest, public ::testing::WithParamInterface<DeadlineCase> {};

// A peer that never reads: once the connection's send buffer is full, the frame being written
// is reset at its deadline and the next queued frame is still taken.
TEST_P(DeadlineTest, AFrameNotHandedOverInTimeIsReset) {
  const DeadlineCase c = GetParam();
  start_node(config());
  run([&]() -> asio::awaitable<void> {
    RawOptions slow;
    // A 1 MiB stream window against 6 MiB frames means no frame can be handed over whole to a peer
    // that never reads.
    slow.tune = [](quic::TransportSettings& t) { t.stream_window = 1 << 20; };
    auto a = co_await join(slow);
    if (!a) co_return;
    auto peer = listed();
    auto& queue = *peer->video_queues[c.track];
    // `previous` ends up holding the send time of the frame before the one that got queued. That
    // is the frame the sender was writing when the queue filled, so the wait is measured from it.
    Clock::time_point sent_at{}, previous{};
    bool blocked = false;
    // Frames go out 30 ms apart until one sits in the track's queue, which means the sender is
    // blocked writing the one before it. The loop gives up after 16 frames.
    for (std::uint64_t seq = 1; seq <= 16 && !blocked; ++seq) {
      previous = sent_at;
      sent_at = Clock::now();
      key_frame(c.track, 6 << 20, seq);
      co_await sleep_for(30ms);
      blocked = queue.queued() > 0;
    }
    EXPECT_TRUE(blocked);
    if (!blocked) co_return;
    EXPECT_EQ(peer->dropped, 0u);
    // The flag is cleared here so that the check after the reset shows the drop set it again.
    peer->need_key[c.track] = false;
    co_await relay_test::eventually([&] { return peer->dropped > 0; }, 3000ms);
    const auto waited = std::chrono::duration_cast<Duration>(Clock::now() - previous);
    EXPECT_EQ(peer->dropped, 1u);
    // For the camera row (300 ms) the wait must fall between 280 ms and 1300 ms; the screen row
    // allows 1480 ms to 2500 ms.
    EXPECT_GE(waited, c.deadline - 20ms);
    EXPECT_LE(waited, c.deadline + 1000ms);  // a busy machine is late, never early
    EXPECT_TRUE(peer->need_key[c.track]);
    // After the reset the sender goes on to the queued frame, so the queue empties and is not
    // closed.
    const bool taken = co_await relay_test::eventually([&] { return queue.queued() == 0; }, 1000ms);
    EXPECT_TRUE(taken);
    EXPECT_FALSE(queue.closed());
    co_await a->shut();
  });
}
// Track 0 gets a 300 ms deadline and track 1 gets 1500 ms. Each row is named by its `name`, for
// example Table/DeadlineTest.AFrameNotHandedOverInTimeIsReset/camera.
INSTANTIATE_TEST_SUITE_P(Table, DeadlineTest, ::testing::Values(
    DeadlineCase{"camera", 0, 300ms}, DeadlineCase{"screen", 1, 1500ms}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MediaTest, AStoppedCameraStreamEndsTheCameraSenderOnly) {
  NodeConfig cfg = config();
  cfg.timings.camera_deadline = 5s;  // the stop, not the deadline, ends the write here
  start_node(std::move(cfg));
  run([&]() -> asio::awaitable<void> {
    RawOptions slow;
    slow.tune = [](quic::TransportSettings& t) { t.stream_window = 1 << 20; };
    auto a = co_await join(slow);
    if (!a) co_return;
    auto peer = listed();
    auto& camera = *peer->video_queues[0];
    bool blocked = false;
    std::uint64_t seq = 1;
    // The camera frames are sent the same way as in the deadline cases, until one waits in the
    // camera queue.
    for (; seq <= 16 && !blocked; ++seq) {
      key_frame(0, 6 << 20, seq);
      co_await sleep_for(30ms);
      blocked = camera.queued() > 0;
    }
    EXPECT_TRUE(blocked);
    std::vector<quic::RecvStream> streams;
    while (auto s = co_await a->accept_stream(200ms)) streams.push_back(std::move(*s));
    EXPECT_FALSE(streams.empty());
    for (auto& s : streams) s.stop(0);
    const bool ended = co_await relay_test::eventually([&] { return camera.closed(); }, 2000ms);
    EXPECT_TRUE(ended);
    const auto before = peer->dropped.load();
    key_frame(0, 10, 100);
    // With the camera sender gone, a camera frame is counted as dropped before send_video returns.
    EXPECT_EQ(peer->dropped, before + 1);
    key_frame(1, 10, 101);
    const auto screen = co_await a->read_stream();
    // The screen sender still works: its frame arrives with track byte 1. No Left event follows,
    // and the peer stays listed.
    EXPECT_TRUE(screen && !screen->empty() && (*screen)[0] == 1);
    const auto events = co_await drain(200ms);
    for (const auto& e : events) EXPECT_FALSE(std::holds_alternative<Left>(e));
    EXPECT_TRUE(listed());
    co_await a->shut();
  });
}

TEST_F(MediaTest, EveryFrameGoesOnAStreamOfItsOwnPastTheFirstSixteen) {
  start_node(config());
  run([&]() -> asio::awaitable<void> {
    auto a = co_await join();
    if (!a) co_return;
    int got = 0;
    for (std::uint64_t seq = 1; seq <= 40; ++seq) {
      key_frame(0, 1000, seq);
      const auto frame = co_await a->read_stream();
      // Each frame is read before the next one is sent, so 40 counts only if every frame arrived
      // whole as prefix plus 1000 bytes.
      got += frame && frame->size() == wire::kVideoPrefixSize + 1000 ? 1 : 0;
    }
    EXPECT_EQ(got, 40);
    co_await a->shut();
  });
}

TEST_F(MediaTest, TheSendersEndWithTheSessionAndTheEntryIsFreed) {
  start_node(config());
  run([&]() -> asio::awaitable<void> {
    auto a = co_await join();
    if (!a) co_return;
    key_frame(0, 10);
    key_frame(1, 10);
    (void)co_await a->read_stream();
    (void)co_await a->read_stream();
    std::weak_ptr<Peer> entry = listed();
    co_await a->write_frame(R"({"op":"bye"})");
    const auto left = co_await next<Left>();
    EXPECT_TRUE(left);
    // The weak pointer expires only once nothing holds the Peer any more, the senders included.
    const bool freed = co_await relay_test::eventually([&] { return entry.expired(); }, 1000ms);
    EXPECT_TRUE(freed);
    co_await a->shut();
  });
}

}  // namespace
}  // namespace call::node::testing
