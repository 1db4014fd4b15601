// Control frames and video packets over a real QUIC connection on 127.0.0.1.
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "net/quic/testing.h"
#include "screen/wire/frame.h"
#include "screen/wire/packet.h"
#include "screen/wire/testing.h"

namespace screen::wire {
namespace {

namespace asio = boost::asio;
using testing::FrameCodec;
using testing::sleep_for;
using namespace std::chrono_literals;

// A denial (host) or a hello whose share id is padded (viewer) to exactly n bytes of JSON.
template <class M>
M sized(std::size_t n) {
  // Serializes with an empty string first to measure the fixed part, then pads that field by the
  // difference: if the empty message were 30 bytes, n = 100 would add 70 letters. n must be at
  // least the empty size.
  std::string json;
  if constexpr (std::is_same_v<M, HostMsg>) {
    M(HostMsg::Denied{""}).serialize(json);
    return HostMsg::Denied{std::string(n - json.size(), 'r')};
  } else {
    M(ViewerMsg::Hello{"", "t", 1, "a"}).serialize(json);
    return ViewerMsg::Hello{std::string(n - json.size(), 's'), "t", 1, "a"};
  }
}

template <class M>
FrameCodec codec(std::string name) {
  // Adapts one vocabulary to the shared checker: writes go through write_frame with a sized
  // message, reads come back re-serialized so sizes and texts compare as strings.
  return FrameCodec{
      std::move(name),
      [](quic::SendStream& out, std::size_t n) { return write_frame(out, sized<M>(n)); },
      [](quic::RecvStream& in) -> asio::awaitable<base::Result<std::optional<std::string>>> {
        auto m = co_await read_frame<M>(in);
        if (!m) co_return base::fail(std::move(m).error());
        if (!*m) co_return std::optional<std::string>();
        std::string json;
        (*m)->serialize(json);
        co_return json;
      }};
}

class ScreenFramingTest : public ::testing::TestWithParam<bool> {};

TEST_P(ScreenFramingTest, LimitsAndEndsOfTheControlStream) {
  asio::io_context io;
  // If the loopback could not be set up, the failed expectations inside connect_loopback already
  // report it and the body just stops.
  quic::testing::run_body(io, [&]() -> asio::awaitable<void> {
    auto l = co_await testing::connect_loopback();
    if (!l.acceptor) co_return;
    // A named codec: g++ 12 destroys a temporary in a co_await expression twice.
    const FrameCodec c = GetParam() ? codec<HostMsg>("HostMsg") : codec<ViewerMsg>("ViewerMsg");
    co_await testing::check_framing(l, c);
  });
}

// Runs once with true (HostMsg) and once with false (ViewerMsg).
INSTANTIATE_TEST_SUITE_P(Vocabularies, ScreenFramingTest, ::testing::Bool());

// The viewer's reading of one packet stream: to its end within the limit, then split.
asio::awaitable<base::Result<Packet>> receive_packet(quic::Connection& conn) {
  auto in = co_await conn.accept_uni();
  if (!in) co_return base::fail(std::move(in).error());
  // The read limit is the only size check on packets; a longer stream fails here, not in
  // read_packet.
  auto all = co_await in->read_to_end(kMaxPacket);
  if (!all) co_return base::fail(std::move(all).error());
  co_return read_packet(*all);
}

struct Size {
  std::size_t payload;
  std::string want;  // the payload's size, or the error
};
// kMaxPacket minus the 25-byte header leaves 8388608 bytes, exactly 8 MiB, which must arrive
// whole; one byte more puts the stream one over the limit and the read refuses it.
std::vector<Size> packet_sizes() {
  return {{0, "0"}, {kMaxPacket - base::kMediaHeaderSize, "8388608"},
          {kMaxPacket - base::kMediaHeaderSize + 1, "stream too long"}};
}

TEST(ScreenPacketTest, PacketsUpToTheLimitCrossAndLongerOnesAreRefused) {
  asio::io_context io;
  quic::testing::run_body(io, [&]() -> asio::awaitable<void> {
    auto l = co_await testing::connect_loopback();
    if (!l.acceptor) co_return;
    const base::MediaHeader h{.seq = 3, .capture_us = 4, .key = true, .width = 5, .height = 6};
    for (const Size& size : packet_sizes()) {
      auto frame = EncodedFrame::share(h, base::Bytes(size.payload, 0x5a));
      std::optional<base::Result<void>> sent;
      // The writer runs as its own task so this coroutine can accept and read the stream while it
      // is sent.
      asio::co_spawn(co_await asio::this_coro::executor,
                     [&]() -> asio::awaitable<void> {  // frame outlives it: sent is awaited below
                       sent = co_await write_packet(*l.dialer, *frame);
                     },
                     asio::detached);
      auto p = co_await receive_packet(*l.acceptor);
      EXPECT_EQ(p ? std::to_string(p->payload.size()) : p.error().display(), size.want);
      if (p) { EXPECT_EQ(p->header, h); }
      // Waits up to 5 s for the writer; even in the too-long case the write is expected to
      // succeed, since refusing is the reader's part.
      for (int i = 0; i < 500 && !sent; ++i) co_await sleep_for(10ms);
      EXPECT_TRUE(sent && *sent);
    }
  });
}

// Each delta carries 1 MiB against the key frame's 64 KiB.
std::shared_ptr<const EncodedFrame> delta(std::uint64_t seq) {
  return EncodedFrame::share({.seq = seq, .key = false}, base::Bytes(1 << 20, 1));
}

// Delta packets queued first still wait behind a key packet queued after them.
TEST(ScreenPacketTest, AKeyPacketOvertakesDeltaPacketsQueuedBeforeIt) {
  asio::io_context io;
  quic::testing::run_body(io, [&]() -> asio::awaitable<void> {
    auto l = co_await testing::connect_loopback();
    if (!l.acceptor) co_return;
    std::vector<std::uint64_t> finished;
    bool go = false;
    // The receiver waits for go, so all three streams are written before any is read; each stream
    // is read in its own task and records its seq when complete, so finished is in completion
    // order.
    asio::co_spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      while (!go) co_await sleep_for(10ms);
      for (int i = 0; i < 3; ++i) {
        auto in = co_await l.acceptor->accept_uni();
        EXPECT_TRUE(in);
        if (!in) co_return;
        asio::co_spawn(co_await asio::this_coro::executor,
                       [](quic::RecvStream s, std::vector<std::uint64_t>* out)
                           -> asio::awaitable<void> {
                         auto all = co_await s.read_to_end(kMaxPacket);
                         EXPECT_TRUE(all);
                         if (!all) co_return;
                         auto p = read_packet(*all);
                         EXPECT_TRUE(p);
                         if (p) out->push_back(p->header.seq);
                       }(std::move(*in), &finished),
                       asio::detached);
      }
    }, asio::detached);
    // All three writes complete while nothing is read, so their data waits in the connection; the
    // key frame is written last.
    EXPECT_TRUE(co_await write_packet(*l.dialer, *delta(1)));
    EXPECT_TRUE(co_await write_packet(*l.dialer, *delta(2)));
    EXPECT_TRUE(co_await write_packet(
        *l.dialer, *EncodedFrame::share({.seq = 3, .key = true}, base::Bytes(64 * 1024, 2))));
    go = true;
    for (int i = 0; i < 500 && finished.size() < 3; ++i) co_await sleep_for(20ms);
    EXPECT_EQ(finished.size(), 3u);
    // The key frame, at priority 1, must complete first although seq 1 and 2 were queued ahead of
    // it.
    if (!finished.empty()) { EXPECT_EQ(finished.front(), 3u); }
  });
}

}  // namespace
}  // namespace screen::wire
