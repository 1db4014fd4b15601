// The fan-out against a viewer that takes no packet stream and one that drains them, with the
// real 4 s stall limit and 400 ms key-frame spacing.
#include "screen/host/test_support.h"

namespace host_test {
namespace {

// Reads the first 8 bytes as a big-endian sequence number, e.g. bytes 0,0,0,0,0,0,1,2 give 258;
// the packet must hold at least 8 bytes.
std::uint64_t seq_of(const base::Bytes& packet) {
  std::uint64_t s = 0;
  for (int i = 0; i < 8; ++i) s = s << 8 | packet[i];
  return s;
}

TEST(HostStall, ASlowViewerLosesFramesAndIsClosedTheOtherIsUntouched) {
  LogLines log("vokra_share::host");
  asio::io_context io;
  HostFixture h;
  auto config = test_config();
  config.timings = HostTimings{};
  config.timings.tick = 1h;  // the drops since the last tick stay countable
  ASSERT_TRUE(h.start(io, config));
  RawViewer stalled, draining;
  h.perms.allow(stalled.device(), "Bea");
  h.perms.allow(draining.device(), "Carla");
  std::vector<std::uint64_t> got;
  std::vector<std::chrono::steady_clock::time_point> key_requests;
  std::chrono::milliseconds closed_after{0};
  constexpr std::uint64_t kFrames = 250;  // 5 s at 50 fps, a key frame every 10
  ASSERT_TRUE(run(io, [&]() -> asio::awaitable<void> {
    // A limit of 0 packet streams means the host can open none to this viewer, so its frames stay
    // queued.
    EXPECT_TRUE(co_await stalled.greet(h.port(), "s1", token_text(), 0));
    EXPECT_TRUE(co_await draining.greet(h.port(), "s1", token_text()));
    EXPECT_TRUE((co_await stalled.read()).starts_with(R"({"op":"welcome")"));
    EXPECT_TRUE((co_await draining.read()).starts_with(R"({"op":"welcome")"));
    EXPECT_TRUE(co_await eventually([&] { return viewers(*h.host).size() == 2; }));
    std::shared_ptr<ViewerEntry> slow;
    // The host's own entry is fetched to read the drop counters directly.
    for (const auto& e : h.host->record->viewer_copy()) {
      if (e->device == stalled.device()) slow = e;
    }
    EXPECT_TRUE(slow);
    if (!slow) co_return;
    auto reader = [](RawViewer& v, std::vector<std::uint64_t>& out) -> asio::awaitable<void> {
      for (;;) {
        auto p = co_await v.packet();
        if (!p) co_return;
        out.push_back(seq_of(*p));
      }
    };
    // The reader drains the second viewer's packet streams alongside the loop and records each
    // sequence number.
    asio::co_spawn(co_await asio::this_coro::executor, reader(draining, got), asio::detached);
    std::size_t seen_events = 0;
    std::chrono::steady_clock::time_point first_key{};
    std::uint64_t keys_refused = 0;
    bool closed = false;
    for (std::uint64_t seq = 1; seq <= kFrames; ++seq) {
      // Key frames are 1, 11, 21 and so on, one in every 10.
      const bool key = seq % 10 == 1;
      if (seq == 1) first_key = std::chrono::steady_clock::now();
      // Worked out before the broadcast: a key frame meeting an already full queue is refused and
      // counted.
      const bool refused_now = !closed && slow->frames->queued() == kFrameQueue && key;
      broadcast_frame(*h.host, {seq, seq, key, 8, 8}, base::Bytes(100, static_cast<std::uint8_t>(seq)));
      if (seq == 5) keys_refused = 1;  // the first delta past the full queue
      if (refused_now) ++keys_refused;
      // Polled once per frame, so the close time is known to within about 20 ms.
      if (!closed && stalled.conn->close_info()) {
        closed = true;
        closed_after = since(first_key);
      }
      // Until the stall, each refused key frame and the first delta past the full queue count.
      if (!closed && seq >= 5) {
        EXPECT_EQ(slow->dropped.load(), keys_refused) << seq;
        EXPECT_EQ(slow->drops_since_tick.load(), keys_refused) << seq;
      }
      // Picks up only events added since the last pass and timestamps each key-frame request.
      for (; seen_events < h.events->size(); ++seen_events) {
        if (std::holds_alternative<HostEvent::KeyFrameNeeded>((*h.events)[seen_events].event)) {
          key_requests.push_back(std::chrono::steady_clock::now());
        }
      }
      co_await sleep_for(20ms);
    }
    EXPECT_TRUE(closed);
    const auto info = co_await stalled.closed();
    // The stalled viewer is closed with code 3 and reason "too_slow".
    EXPECT_EQ(std::tuple(info.code, info.reason), std::tuple(3u, std::string("too_slow")));
    EXPECT_TRUE(co_await eventually([&] { return got.size() >= kFrames; }, 3000ms));
    const auto still = viewers(*h.host);
    EXPECT_EQ(still.size(), 1u);
    // The draining viewer lost no frame while the other stalled.
    if (!still.empty()) { EXPECT_EQ(still[0].dropped, 0u); }
    co_await h.finish();
  }, 60s));
  // The stall close lands within 300 ms of the 4 s limit, counted from the first key frame.
  EXPECT_GE(closed_after, 3700ms);
  EXPECT_LE(closed_after, 4300ms);
  std::vector<std::uint64_t> want(kFrames);
  for (std::uint64_t i = 0; i < kFrames; ++i) want[i] = i + 1;
  // The draining viewer got every frame, 1 to 250, in order.
  EXPECT_EQ(got, want);
  ASSERT_GE(key_requests.size(), 2u);
  for (std::size_t i = 1; i < key_requests.size(); ++i) {
    // Consecutive key-frame requests are at least 380 ms apart, the 400 ms spacing less slack for
    // the 20 ms polling.
    EXPECT_GE(key_requests[i] - key_requests[i - 1], 380ms) << i;
  }
  EXPECT_TRUE(log.has("info espectador atascado: fuera"));
  EXPECT_TRUE(log.has("): atascado; estuvo "));
}

}  // namespace
}  // namespace host_test
