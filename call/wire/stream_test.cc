// Control frames and video streams of a call over a real QUIC connection on 127.0.0.1.
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "call/wire/frame.h"
#include "call/wire/media.h"
#include "net/quic/testing.h"
#include "screen/wire/testing.h"

namespace call::wire {
namespace {

namespace asio = boost::asio;
using screen::wire::testing::FrameCodec;

TEST(CallFramingTest, LimitsAndEndsOfTheControlStream) {
  // Adapts the call's message codec to the screen share's shared framing checks. The writer pads a
  // Denied reason so the JSON body is exactly n bytes, and the reader turns each message back into
  // JSON text for comparison.
  const FrameCodec msg{
      "Msg",
      [](quic::SendStream& out, std::size_t n) {
        // Subtracting the JSON size of an empty reason leaves room for n - overhead plain
        // characters, so n must be at least that overhead.
        const std::size_t overhead = serialize(Denied{""}).size();
        return write_msg(out, Denied{std::string(n - overhead, 'r')});
      },
      [](quic::RecvStream& in) -> asio::awaitable<base::Result<std::optional<std::string>>> {
        auto m = co_await read_msg(in);
        if (!m) co_return base::fail(std::move(m).error());
        if (!*m) co_return std::optional<std::string>();
        // Re-serializing gives the checks text to compare against what was written, whatever the
        // variant.
        co_return serialize(**m);
      }};
  asio::io_context io;
  quic::testing::run_body(io, [&]() -> asio::awaitable<void> {
    auto l = co_await screen::wire::testing::connect_loopback();
    // The body returns when the loopback setup gave no acceptor.
    if (!l.acceptor) co_return;
    co_await screen::wire::testing::check_framing(l, msg);
  });
}

struct Size {
  std::size_t picture;
  std::string want;  // the picture's size, or the error
};
std::vector<Size> video_sizes() {
  // The picture sizes are empty, the largest that fits kMaxVideo with its 26-byte prefix, and one
  // byte past that, which the reader refuses.
  return {{0, "0"}, {kMaxVideo - kVideoPrefixSize, "8388608"},
          {kMaxVideo - kVideoPrefixSize + 1, "stream too long"}};
}

TEST(CallVideoTest, StreamsReadUpToTheLimit) {
  asio::io_context io;
  quic::testing::run_body(io, [&]() -> asio::awaitable<void> {
    auto l = co_await screen::wire::testing::connect_loopback();
    if (!l.acceptor) co_return;
    // The header fields are non-default, so comparing heads after the read catches any field lost
    // on the way.
    const VideoHead head{1, {.seq = 5, .capture_us = 6, .key = false, .width = 2, .height = 3}};
    for (const Size& size : video_sizes()) {
      std::optional<bool> sent;
      // The writer runs as a separate coroutine on the same executor, so the picture is written
      // while the reader below drains the stream.
      asio::co_spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
        auto s = co_await l.dialer->open_uni();
        const auto prefix = video_prefix(head);
        const base::Bytes picture(size.picture, 0x33);
        sent = false;
        if (!s || !co_await s->write(prefix) || !co_await s->write(picture)) co_return;
        sent = static_cast<bool>(co_await s->finish());
      }, asio::detached);
      auto in = co_await l.acceptor->accept_uni();
      EXPECT_TRUE(in);
      if (!in) co_return;
      auto v = co_await read_video(*in);
      // Each case compares one string: the picture size on success or the error text otherwise, so
      // a wrong size and a wrong error both show in the same check.
      EXPECT_EQ(v ? std::to_string(v->picture.size()) : v.error().display(), size.want);
      if (v) { EXPECT_EQ(v->head, head); }
      for (int i = 0; i < 500 && !sent; ++i) co_await screen::wire::testing::sleep_for(
          std::chrono::milliseconds(10));
      EXPECT_EQ(sent, true);
    }
  });
}

}  // namespace
}  // namespace call::wire
