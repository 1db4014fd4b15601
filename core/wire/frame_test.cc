/*
 * Tests the frame reader and writers over an in-memory duplex, each run to completion on one
 * io_context. Every stream in the table is read twice, once whole and once one byte per read, and
 * both reads must give the same list of message texts ending in "end" or an error text. Further
 * tests check the 8,388,608-byte limit when reading and writing, the exact bytes of written
 * frames, the causes that stream failures carry, a peer reset inside a frame and a cancelled read.
 */
#include "core/wire/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include "core/wire/memory_stream.h"
#include "core/wire/testing.h"
#include "core/wire/texts.h"

namespace wire {
namespace {

using testing::as_span;
using testing::run;

using testing::be32;
using testing::framed;

// Every frame the reader yields as its debug text, then "end" or the error's text.
asio::awaitable<std::vector<std::string>> read_all(RecvStream& in) {
  // Collection stops at the first error, so frames after a bad one are never read, just as a
  // failed stream is abandoned.
  std::vector<std::string> out;
  for (;;) {
    auto m = co_await read_server_frame(in);
    if (!m) {
      out.push_back(m.error().display());
      co_return out;
    }
    if (!*m) {
      out.push_back("end");
      co_return out;
    }
    out.push_back((*m)->debug_text());
  }
}

// Finishing after the bytes gives the reader its clean end right after the last byte; a failed
// write returns before finish.
asio::awaitable<base::Result<void>> send_raw(SendStream& out, std::string bytes) {
  if (auto w = co_await out.write_all(as_span(bytes)); !w) co_return w;
  co_return co_await out.finish();
}

// The 1024-byte capacity is smaller than some bodies, so the detached writer suspends until the
// reader drains it; chunk caps each read, and with the maximum a read takes whatever is buffered.
std::vector<std::string> read_stream(const std::string& bytes, std::size_t chunk) {
  asio::io_context io;
  MemoryDuplex d(io.get_executor(), {.capacity = 1024, .chunk = chunk});
  asio::co_spawn(io, send_raw(d.b_send(), bytes), asio::detached);
  return run(io, read_all(d.a_recv()));
}

struct StreamCase {
  std::string bytes;
  std::vector<std::string> want;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.want.back(); }

class FrameReadTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(FrameReadTest, WholeAndByteByByte) {
  EXPECT_EQ(read_stream(GetParam().bytes, std::numeric_limits<std::size_t>::max()), GetParam().want);
  EXPECT_EQ(read_stream(GetParam().bytes, 1), GetParam().want);
}

// 27 bytes, the length declared in the truncated case below.
const std::string kCaughtUp = R"({"op":"caught_up","head":7})";

// Worked cases: be32(27) then 20 of kCaughtUp's 27 bytes gives "tras 20 bytes"; two lone length
// bytes are an end inside the frame, not the clean end; an empty body fails to parse; 8388609 is
// refused from the length alone; in " x" the x is the 29th character, and the second copy's brace
// is the 28th; a missing field carries no position.
INSTANTIATE_TEST_SUITE_P(
    Table, FrameReadTest,
    ::testing::Values(
        StreamCase{"", {"end"}},
        StreamCase{framed(kCaughtUp), {"CaughtUp { head: 7 }", "end"}},
        StreamCase{framed(kCaughtUp) + framed(R"(["pong",1,2])"),
                   {"CaughtUp { head: 7 }", "Pong { t: 1, anchor: 2 }", "end"}},
        StreamCase{std::string("\0\0", 2), {"leer marco: fin del flujo tras 2 bytes"}},
        StreamCase{be32(5), {"leer marco: fin del flujo tras 0 bytes"}},
        StreamCase{be32(27) + kCaughtUp.substr(0, 20), {"leer marco: fin del flujo tras 20 bytes"}},
        // The body's buffer grows past its first step before the stream ends.
        StreamCase{be32(8388608) + std::string(100000, ' '),
                   {"leer marco: fin del flujo tras 100000 bytes"}},
        StreamCase{be32(0), {"marco no válido: EOF while parsing a value at line 1 column 0"}},
        StreamCase{be32(8388609), {"marco demasiado grande (8388609)"}},
        StreamCase{be32(0xffffffff), {"marco demasiado grande (4294967295)"}},
        StreamCase{framed(kCaughtUp + " \r\n\t"), {"CaughtUp { head: 7 }", "end"}},
        StreamCase{framed(kCaughtUp + " x"),
                   {"marco no válido: trailing characters at line 1 column 29"}},
        StreamCase{framed(kCaughtUp + kCaughtUp),
                   {"marco no válido: trailing characters at line 1 column 28"}},
        StreamCase{framed(R"({"op":"caught_up"})"), {"marco no válido: missing field `head`"}}));

TEST(FrameTest, LargestBodyIsReadAndWritten) {
  // A dropped member pads the body to exactly the limit.
  const std::string head = R"({"op":"caught_up","head":1,"x":")";
  // head is 32 bytes and the closing `"}` is 2, so the run of 'a' makes the body exactly 8,388,608
  // bytes.
  std::string body = head + std::string(kMaxFrameBody - head.size() - 2, 'a') + "\"}";
  ASSERT_EQ(body.size(), kMaxFrameBody);
  EXPECT_EQ(read_stream(framed(body), std::numeric_limits<std::size_t>::max()),
            (std::vector<std::string>{"CaughtUp { head: 1 }", "end"}));

  // {"op":"typing","channel":"…"} is 28 bytes around the channel.
  ClientMsg at_limit = ClientMsg::Typing{std::string(kMaxFrameBody - 28, 'c')};
  // A channel of the limit minus 28 bytes gives a body exactly at the limit, so the frame is 4
  // bytes longer and its prefix equals the limit.
  auto frame = encode_client_frame(at_limit);
  ASSERT_TRUE(frame) << frame.error().display();
  EXPECT_EQ(frame->size(), kMaxFrameBody + 4);
  EXPECT_EQ(frame->substr(0, 4), be32(kMaxFrameBody));

  // One byte more, 8,388,609, is refused by the encoder itself.
  ClientMsg over = ClientMsg::Typing{std::string(kMaxFrameBody - 27, 'c')};
  auto refused = encode_client_frame(over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "marco demasiado grande (8388609 bytes)");

  asio::io_context io;
  MemoryDuplex d(io.get_executor());
  auto w = run(io, write_client_frame(d.a_send(), over));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().display(), "marco demasiado grande (8388609 bytes)");
  // The refused frame leaves the pipe untouched: zero bytes written.
  EXPECT_EQ(d.a_to_b().total_written(), 0u);
}

TEST(FrameTest, PingFrameIsOneWrite) {
  asio::io_context io;
  MemoryDuplex d(io.get_executor());
  ASSERT_TRUE(run(io, write_client_frame(d.a_send(), ClientMsg::Ping{5})));
  ASSERT_TRUE(run(io, write_blob_request(d.a_send(), BlobReq::Get{"b1"})));
  ASSERT_TRUE(run(io, d.a_send().finish()));
  // The frames total 4+19+4+22 = 49 bytes and the stream is finished, so read_exact stops short of
  // 64 and its count trims the buffer.
  std::string got(64, '\0');
  auto n = run(io, d.b_recv().read_exact(std::as_writable_bytes(std::span(got))));
  ASSERT_TRUE(n);
  got.resize(*n);
  EXPECT_EQ(got, framed(R"({"op":"ping","t":5})") + framed(R"({"op":"get","id":"b1"})"));
  // The ping body {"op":"ping","t":5} is 19 bytes, 0x13, stored big-endian in the first four
  // bytes.
  EXPECT_EQ(got.substr(0, 4), std::string("\0\0\0\x13", 4));
}

TEST(FrameTest, StreamFailuresCarryTheirCause) {
  asio::io_context io;
  MemoryDuplex d(io.get_executor());
  // Writes fail on the pipe that A sends into; the reads below fail on the pipe that A receives
  // from.
  d.a_to_b().fail_writes(base::Error("conexión perdida"));
  auto w = run(io, write_client_frame(d.a_send(), ClientMsg::Ping{1}));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().display(), "escribir marco: conexión perdida");

  d.b_to_a().fail_reads(base::Error("conexión perdida"));
  auto r = run(io, read_server_frame(d.a_recv()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "leer marco: conexión perdida");
}

TEST(FrameTest, ResetByPeerFailsTheRead) {
  asio::io_context io;
  MemoryDuplex d(io.get_executor());
  ASSERT_TRUE(run(io, d.b_send().write_all(as_span(be32(27)))));
  // The reset drops the 4 buffered length bytes, so the reader fails at once; only the message is
  // compared, since the cause carries the reset code.
  d.b_send().reset(7);
  auto r = run(io, read_server_frame(d.a_recv()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), text::kReadFrame);
}

TEST(FrameTest, CancelledReadEndsAborted) {
  asio::io_context io;
  MemoryDuplex d(io.get_executor());
  asio::cancellation_signal cancel;
  std::optional<base::Result<std::optional<ServerMsg>>> got;
  asio::co_spawn(io, read_server_frame(d.a_recv()),
                 asio::bind_cancellation_slot(
                     cancel.slot(), [&](std::exception_ptr, base::Result<std::optional<ServerMsg>> r) {
                       got.emplace(std::move(r));
                     }));
  // The signal is posted, so it fires while the read waits on the empty pipe; terminal
  // cancellation ends that wait, and the frame reader wraps the cancelled error.
  asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
  io.run();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_TRUE(is_cancelled(got->error()));
  EXPECT_EQ(got->error().display(), "leer marco: Operation canceled");
}

}  // namespace
}  // namespace wire
