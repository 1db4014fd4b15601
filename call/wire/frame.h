// Control frames of a call: a 4-byte big-endian length N (0 to 65536), then one Msg as N bytes
// of JSON, on the one bidirectional stream of a peer. The framing is the screen share's
// (screen/wire/frame.h): one write of exactly N + 4 bytes, "marco demasiado grande" before
// anything is written or allocated, the clean end before a length, "fin del flujo tras K
// bytes" inside a frame, stream and JSON errors unchanged. Writers of one stream take turns
// under the caller's lock, one whole frame each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/encoding.h"
#include "base/result.h"
#include "call/wire/msg.h"
#include "net/quic/stream.h"
#include "screen/wire/frame.h"

namespace call::wire {

inline constexpr std::size_t kMaxFrame = screen::wire::kMaxFrame;

using screen::wire::split_frame;

// The whole frame of `m`: exactly N + 4 bytes.
base::Result<base::Bytes> encode_frame(const Msg& m);

boost::asio::awaitable<base::Result<void>> write_msg(quic::SendStream& out, const Msg& m);
// The next message, or nothing at the clean end.
boost::asio::awaitable<base::Result<std::optional<Msg>>> read_msg(quic::RecvStream& in);

}  // namespace call::wire
