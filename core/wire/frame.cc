/*
 * Frames messages as a 4-byte big-endian body length followed by the JSON body. ClientMsg and
 * BlobReq go out this way; ServerMsg and BlobResp come in this way. encode writes the body after a
 * zeroed placeholder, checks kMaxFrameBody and then fills in the length. write_frame passes an
 * encoding error on before touching the stream. read_frame_body reads the prefix and then the body
 * in growing steps, and read_message parses that body with the type's from_slice.
 */
#include "core/wire/frame.h"

#include <algorithm>
#include <span>
#include <string_view>

#include "core/wire/texts.h"

namespace wire {

namespace {

constexpr std::size_t kLengthBytes = 4;
constexpr std::size_t kFirstStep = 4 * 1024;

template <class Write>
base::Result<std::string> encode(Write write) {
  std::string frame;
  frame.reserve(128);
  // The placeholder lets the body be written in place, so putting the length in front needs no
  // copy.
  frame.assign(kLengthBytes, '\0');
  write(frame);
  const std::size_t n = frame.size() - kLengthBytes;
  if (n > kMaxFrameBody) {
    return base::fail(
        base::Error(std::string(text::kFrameTooLarge) + std::to_string(n) + " bytes)"));
  }
  for (std::size_t i = 0; i < kLengthBytes; ++i) {
    // The most significant byte comes first; a 300-byte body gives the prefix 00 00 01 2C.
    frame[i] = static_cast<char>((n >> (8 * (kLengthBytes - 1 - i))) & 0xff);
  }
  return frame;
}

// Takes encode's result, so an oversized body fails here and nothing is written to the stream.
asio::awaitable<base::Result<void>> write_frame(SendStream& out, base::Result<std::string> frame) {
  if (!frame) co_return base::fail(std::move(frame).error());
  auto written = co_await out.write_all(std::as_bytes(std::span(*frame)));
  if (!written) {
    const base::ErrorKind kind = written.error().kind();
    co_return base::fail(
        base::Error::wrap(std::string(text::kWriteFrame), std::move(written).error(), kind));
  }
  co_return base::Result<void>{};
}

// The stream's kind carries through, so that a caller still tells a cancelled read.
base::Error read_error(base::Error cause) {
  const base::ErrorKind kind = cause.kind();
  return base::Error::wrap(std::string(text::kReadFrame), std::move(cause), kind);
}

base::Error early_end(std::size_t got) {
  return read_error(base::Error(std::string(text::kEarlyEnd) + std::to_string(got) + " bytes"));
}

template <class T>
asio::awaitable<base::Result<std::optional<T>>> read_message(RecvStream& in) {
  auto body = co_await read_frame_body(in);
  if (!body) co_return base::fail(std::move(body).error());
  // An empty optional is a clean end between frames: there is no message, and it is not an error.
  if (!*body) co_return std::optional<T>();
  auto msg = T::from_slice(**body);
  if (!msg) {
    // Unlike stream errors, parse errors are wrapped without carrying a kind through.
    co_return base::fail(base::Error::wrap(std::string(text::kInvalidFrame), std::move(msg).error()));
  }
  co_return std::optional<T>(std::move(*msg));
}

}  // namespace

base::Result<std::string> encode_client_frame(const ClientMsg& msg) {
  return encode([&](std::string& out) { msg.serialize(out); });
}

base::Result<std::string> encode_blob_frame(const BlobReq& req) {
  return encode([&](std::string& out) { req.serialize(out); });
}

asio::awaitable<base::Result<void>> write_client_frame(SendStream& out, const ClientMsg& msg) {
  return write_frame(out, encode_client_frame(msg));
}

asio::awaitable<base::Result<void>> write_blob_request(SendStream& out, const BlobReq& req) {
  return write_frame(out, encode_blob_frame(req));
}

asio::awaitable<base::Result<std::optional<std::vector<std::uint8_t>>>> read_frame_body(
    RecvStream& in) {
  using Body = std::optional<std::vector<std::uint8_t>>;
  std::byte length[kLengthBytes];
  auto got = co_await in.read_exact(length);
  if (!got) co_return base::fail(read_error(std::move(got).error()));
  // 0 bytes is a clean end before a frame; 1 to 3 bytes is an end inside the prefix.
  if (*got == 0) co_return Body();
  if (*got < kLengthBytes) co_return base::fail(early_end(*got));
  std::uint32_t n = 0;
  for (std::byte b : length) n = (n << 8) | std::to_integer<std::uint32_t>(b);
  if (n > kMaxFrameBody) {
    // The limit is checked before any body memory is allocated.
    co_return base::fail(base::Error(std::string(text::kFrameTooLarge) + std::to_string(n) + ")"));
  }
  // The buffer grows with what has arrived, never ahead of it by more than one step: a peer
  // that claims 8 MiB and sends a few bytes costs a few bytes, not 8 MiB of zeroed memory.
  std::vector<std::uint8_t> body;
  std::size_t got_body = 0;
  while (got_body < n) {
    // For n = 10000, the steps are 4096, then 4096, then 1808. Past the first step, each step
    // equals what has arrived, so the buffer at most doubles per read.
    const std::size_t step = std::min<std::size_t>(n - got_body, std::max(got_body, kFirstStep));
    body.resize(got_body + step);
    auto read =
        co_await in.read_exact(std::as_writable_bytes(std::span(body).subspan(got_body, step)));
    if (!read) co_return base::fail(read_error(std::move(read).error()));
    got_body += *read;
    // A short read means the stream ended inside the body, and the error reports how many body
    // bytes did arrive.
    if (*read < step) co_return base::fail(early_end(got_body));
  }
  co_return Body(std::move(body));
}

asio::awaitable<base::Result<std::optional<ServerMsg>>> read_server_frame(RecvStream& in) {
  return read_message<ServerMsg>(in);
}

asio::awaitable<base::Result<std::optional<BlobResp>>> read_blob_reply(RecvStream& in) {
  return read_message<BlobResp>(in);
}

}  // namespace wire
