// The admission waits at their real values: 10 s for the control stream, 5 s for the hello.
#include "screen/host/test_support.h"

namespace host_test {
namespace {

TEST(HostLimits, SilentViewersAreDroppedAtTheirLimits) {
  base::log::init("info,vokra_share::host=debug");
  LogLines log("vokra_share::host");
  asio::io_context io;
  HostFixture h;
  auto config = test_config();
  // Resetting to the default timings replaces test_config's 2 s waits, so the control-stream and
  // hello limits run at their real values, and the hour-long tick keeps the periodic tick out of
  // the run.
  config.timings = HostTimings{};
  config.timings.tick = 1h;
  ASSERT_TRUE(h.start(io, config));
  // no_stream only dials and never opens a stream, while no_hello opens the control stream but
  // never completes a frame, so each trips a different admission wait.
  RawViewer no_stream, no_hello;
  h.perms.allow(no_stream.device(), "Bea");
  h.perms.allow(no_hello.device(), "Bea");
  std::chrono::milliseconds stream_wait{0}, hello_wait{0};
  ASSERT_TRUE(run(io, [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto watch = [](RawViewer& v, std::chrono::milliseconds& out) -> asio::awaitable<void> {
      const auto at = std::chrono::steady_clock::now();
      const auto info = co_await v.closed();
      out = since(at);
      // Both drops must be an application close with code 0, not a transport error.
      EXPECT_EQ(info.kind, quic::CloseInfo::Kind::application);
      EXPECT_EQ(info.code, 0u);
    };
    EXPECT_TRUE(co_await no_stream.dial(h.port()));
    EXPECT_TRUE(co_await no_hello.dial(h.port()));
    EXPECT_TRUE(co_await no_hello.open());
    // Two bytes of a length: the stream reaches the host, no frame does.
    const std::vector<std::uint8_t> half{0, 0};
    EXPECT_TRUE(co_await no_hello.send.write(half));
    // The two watches run concurrently, so each wait is timed from about the same moment and not
    // one after the other.
    co_await (watch(no_stream, stream_wait) && watch(no_hello, hello_wait));
    co_await h.finish();
  }, 30s));
  // Each wait may miss its limit by at most 500 ms either way.
  EXPECT_GE(stream_wait, 9500ms);
  EXPECT_LE(stream_wait, 10500ms);
  EXPECT_GE(hello_wait, 4500ms);
  EXPECT_LE(hello_wait, 5500ms);
  EXPECT_TRUE(log.has("espectador: sin control"));
  EXPECT_TRUE(log.has("espectador: sin saludo"));
  // Neither viewer was admitted, so the host must have emitted no event at all.
  EXPECT_TRUE(h.events->empty());
}

}  // namespace
}  // namespace host_test
