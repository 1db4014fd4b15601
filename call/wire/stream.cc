// The stream halves of the call wire over QUIC.
#include "call/wire/frame.h"
#include "call/wire/media.h"
#include "net/quic/stream.h"

namespace asio = boost::asio;

namespace call::wire {

// The frame is encoded before the write starts, and an encoding error reaches the writer inside
// the Result instead of being returned here.
asio::awaitable<base::Result<void>> write_msg(quic::SendStream& out, const Msg& m) {
  return screen::wire::write_frame_bytes(out, encode_frame(m));
}

asio::awaitable<base::Result<std::optional<Msg>>> read_msg(quic::RecvStream& in) {
  auto body = co_await screen::wire::read_frame_body(in);
  if (!body) co_return base::fail(std::move(body).error());
  // An empty body means the stream ended cleanly before a length, which is reported as no message
  // rather than as an error.
  if (!*body) co_return std::optional<Msg>();
  auto m = parse_msg(**body);
  if (!m) co_return base::fail(std::move(m).error());
  co_return std::optional<Msg>(std::move(*m));
}

asio::awaitable<base::Result<Video>> read_video(quic::RecvStream& in) {
  // At most kMaxVideo bytes are taken; a longer stream fails with QUIC's own error and is never
  // split.
  auto all = co_await in.read_to_end(kMaxVideo);
  if (!all) co_return base::fail(std::move(all).error());
  co_return parse_video(*all);
}

}  // namespace call::wire
