/*
 * Tests put_blob and get_blob over an in-memory duplex against a scripted anchor coroutine spawned
 * on the same io_context. The anchor keeps every byte the device sends until that direction ends
 * or fails, then writes a fixed reply and finishes. The put and get helpers run the device call
 * and return its error text together with what the anchor saw or the sink received. Each case pins
 * down one way a transfer can end: a whole exchange, refusal, no reply, a bad tag, a truncated
 * prefix, a short source or too many bytes.
 */
#include "core/wire/blob.h"

#include <gtest/gtest.h>

#include <string>

#include <boost/asio/detached.hpp>

#include "core/wire/frame.h"
#include "core/wire/memory_stream.h"
#include "core/wire/testing.h"

namespace wire {
namespace {

using testing::as_span;
using testing::run;

using testing::framed;

// The anchor's end, scripted: it takes everything the device sends until the device finishes
// (or resets) its direction, then sends `reply` raw and finishes.
struct ScriptedAnchor {
  std::string received;
  // Set when a read fails instead of ending at 0, which is how put_blob's reset shows up on this
  // side.
  bool device_reset = false;

  asio::awaitable<void> serve(RecvStream& in, SendStream& out, std::string reply) {
    std::string buf(4096, '\0');
    for (;;) {
      // Loops until end of stream, so received holds the request frame and, for a put, the raw
      // bytes.
      auto n = co_await in.read_some(std::as_writable_bytes(std::span(buf)));
      if (!n) {
        device_reset = true;
        co_return;
      }
      if (*n == 0) break;
      received.append(buf.data(), *n);
    }
    // An empty reply finishes with nothing sent, which the device reports as no reply. The results
    // of the write and finish are ignored.
    if (!reply.empty()) (void)co_await out.write_all(as_span(reply));
    (void)co_await out.finish();
  }
};

struct PutResult {
  std::string error;  // empty: success
  ScriptedAnchor anchor;
};

PutResult put(const std::string& source_bytes, std::uint64_t size, const std::string& reply) {
  asio::io_context io;
  MemoryDuplex d(io.get_executor(), {.capacity = 7});
  PutResult r;
  // Detached, so the anchor runs alongside put_blob on the same io_context and is driven by the
  // same run.
  asio::co_spawn(io, r.anchor.serve(d.b_recv(), d.b_send(), reply), asio::detached);
  testing::StringSource source(source_bytes);
  auto res = run(io, put_blob(d.a_send(), d.a_recv(), "b1", "c1", size, source));
  if (!res) r.error = res.error().display();
  return r;
}

TEST(PutBlobTest, SendsFrameThenExactlyTheBytesThenFinishes) {
  // The anchor must receive the request frame followed by exactly the five source bytes, and the
  // stream must end by finishing rather than by a reset.
  auto r = put("hello", 5, framed(R"({"op":"ok","size":5})"));
  EXPECT_EQ(r.error, "");
  EXPECT_FALSE(r.anchor.device_reset);
  EXPECT_EQ(r.anchor.received, framed(R"({"op":"put","id":"b1","channel":"c1","size":5})") + "hello");
}

TEST(PutBlobTest, ReplyOutcomes) {
  EXPECT_EQ(put("hello", 5, framed(R"({"op":"err","message":"full"})")).error,
            "el ancla rechazó el adjunto: full");
  EXPECT_EQ(put("hello", 5, "").error, "blob sin respuesta");
  // `OK` in upper case matches no tag, so reading fails and the frame layer wraps the failure as
  // an invalid frame.
  EXPECT_EQ(put("hello", 5, framed(R"({"op":"OK","size":5})")).error,
            "marco no válido: unknown variant `OK`, expected `ok` or `err` at line 1 column 10");
  // Three bytes are one short of a length prefix, so the stream ends inside it.
  EXPECT_EQ(put("hello", 5, std::string("\0\0\0", 3)).error, "leer marco: fin del flujo tras 3 bytes");
}

TEST(PutBlobTest, ShortSourceResetsInsteadOfFinishing) {
  // Four source bytes against a size of 5: the source returns 0 while one byte is still owed, so
  // put_blob resets the stream.
  auto r = put("hell", 5, framed(R"({"op":"ok","size":5})"));
  EXPECT_EQ(r.error, "blob más corto que su tamaño");
  EXPECT_TRUE(r.anchor.device_reset);
}

struct GetOutcome {
  std::string error;
  std::string bytes;
  std::string request;
};

GetOutcome get(const std::string& reply) {
  asio::io_context io;
  MemoryDuplex d(io.get_executor(), {.capacity = 5});
  ScriptedAnchor anchor;
  asio::co_spawn(io, anchor.serve(d.b_recv(), d.b_send(), reply), asio::detached);
  testing::StringSink sink;
  auto res = run(io, get_blob(d.a_send(), d.a_recv(), "b1", sink));
  GetOutcome out;
  out.request = anchor.received;
  if (!res) {
    out.error = res.error().display();
  } else {
    // On success, the returned count must equal the bytes the sink actually received.
    EXPECT_EQ(*res, sink.data.size());
  }
  out.bytes = sink.data;
  return out;
}

TEST(GetBlobTest, CountsAgainstTheAnnouncedSize) {
  const std::string ok3 = framed(R"({"op":"ok","size":3})");
  const std::string ok0 = framed(R"({"op":"ok","size":0})");
  auto whole = get(ok3 + "abc");
  EXPECT_EQ(whole.error, "");
  EXPECT_EQ(whole.bytes, "abc");
  EXPECT_EQ(whole.request, framed(R"({"op":"get","id":"b1"})"));

  // Four bytes against an announced 3 exceed the limit.
  EXPECT_EQ(get(ok3 + "abcd").error, "flujo más largo que el límite");
  // With size 0 the limit is raised to 1, so one byte passes and two fail.
  EXPECT_EQ(get(ok0 + "a").error, "");
  EXPECT_EQ(get(ok0 + "ab").error, "flujo más largo que el límite");
  EXPECT_EQ(get("").error, "sin respuesta");
  EXPECT_EQ(get(framed(R"({"op":"err","message":"no existe"})")).error, "no existe");
}

}  // namespace
}  // namespace wire
