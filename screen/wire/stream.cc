// The stream halves of the screen wire: control frames and video packets over QUIC.
#include <array>
#include <string>

#include "net/quic/connection.h"
#include "screen/wire/frame.h"
#include "screen/wire/packet.h"

namespace asio = boost::asio;

namespace screen::wire {

namespace {

// The count is of the bytes that did arrive, so a 12-byte body cut after two reports 2.
base::Error early_end(std::size_t got) {
  return base::Error(std::string(kEarlyEnd) + std::to_string(got) + " bytes");
}

// The frame is built before the coroutine starts, so the message need not outlive the call.
template <class M>
base::Result<base::Bytes> encode(const M& m) {
  std::string json;
  // Reserving up front avoids regrowth for short messages; longer JSON still grows the string.
  json.reserve(128);
  m.serialize(json);
  // frame_of adds the length prefix and is where an over-long body fails, before anything reaches
  // the stream.
  return frame_of(json);
}

}  // namespace

asio::awaitable<base::Result<std::optional<base::Bytes>>> read_frame_body(quic::RecvStream& in) {
  using Body = std::optional<base::Bytes>;
  std::array<std::uint8_t, kFrameLengthBytes> length;
  // read_exact gives how many bytes arrived before the end: 0 means the peer finished between
  // frames, the clean end; 1 to 3 is a cut length.
  auto got = co_await in.read_exact(length);
  if (!got) co_return base::fail(std::move(got).error());
  if (*got == 0) co_return Body();
  if (*got < kFrameLengthBytes) co_return base::fail(early_end(*got));
  // Big-endian: bytes 0,0,0,12 give 12.
  const std::uint32_t n = (std::uint32_t{length[0]} << 24) | (std::uint32_t{length[1]} << 16) |
                          (std::uint32_t{length[2]} << 8) | std::uint32_t{length[3]};
  // Checked before allocating, so a declared 65537 fails without waiting for or buffering a body.
  if (n > kMaxFrame) co_return base::fail(base::Error(std::string(kFrameTooLarge)));
  base::Bytes body(n);
  // A zero-length body skips the read and reaches the decoder as empty input, which fails there.
  if (n > 0) {
    auto read = co_await in.read_exact(body);
    if (!read) co_return base::fail(std::move(read).error());
    if (*read < n) co_return base::fail(early_end(*read));
  }
  co_return Body(std::move(body));
}

asio::awaitable<base::Result<void>> write_frame_bytes(quic::SendStream& out,
                                                      base::Result<base::Bytes> frame) {
  // An encoding error returns without touching the stream, so the next frame written still starts
  // on a frame boundary.
  if (!frame) co_return base::fail(std::move(frame).error());
  co_return co_await out.write(*frame);
}

asio::awaitable<base::Result<void>> write_frame(quic::SendStream& out, const HostMsg& m) {
  // encode runs before the coroutine is created, so the frame owns its bytes and m may be a
  // temporary.
  return write_frame_bytes(out, encode(m));
}

asio::awaitable<base::Result<void>> write_frame(quic::SendStream& out, const ViewerMsg& m) {
  return write_frame_bytes(out, encode(m));
}

// Yields nullopt only at the clean end; a body that is not a valid message is an error, never
// skipped.
template <class M>
asio::awaitable<base::Result<std::optional<M>>> read_frame(quic::RecvStream& in) {
  auto body = co_await read_frame_body(in);
  if (!body) co_return base::fail(std::move(body).error());
  if (!*body) co_return std::optional<M>();
  auto m = M::deserialize(**body);
  if (!m) co_return base::fail(std::move(m).error());
  co_return std::optional<M>(std::move(*m));
}

// Instantiated here for both vocabularies so callers need only the declaration.
template asio::awaitable<base::Result<std::optional<HostMsg>>> read_frame<HostMsg>(
    quic::RecvStream& in);
template asio::awaitable<base::Result<std::optional<ViewerMsg>>> read_frame<ViewerMsg>(
    quic::RecvStream& in);

asio::awaitable<base::Result<void>> write_packet(quic::Connection& conn,
                                                 const EncodedFrame& frame) {
  // A fresh stream per frame: its end marks the packet's end, which is why the packet carries no
  // length.
  auto stream = co_await conn.open_uni();
  if (!stream) co_return base::fail(std::move(stream).error());
  stream->set_priority(frame.header().key ? 1 : 0);
  const auto header = base::write_media_header(frame.header());
  if (auto w = co_await stream->write(header); !w) co_return w;
  // An empty payload skips the second write; the viewer reads a bare header as an empty packet.
  if (!frame.payload().empty()) {
    if (auto w = co_await stream->write(frame.payload()); !w) co_return w;
  }
  // The stream's end is what the viewer's read_to_end waits for.
  co_return co_await stream->finish();
}

}  // namespace screen::wire
