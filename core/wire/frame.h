// Frames of the anchor protocol: a 4-byte big-endian length N, then N bytes of JSON, N at most
// 8,388,608. Frames follow one another directly on a stream; only the length finds the next.
//
// Writing: the message is written after 4 reserved bytes and the length patched in, so the
// frame is one buffer, sent with one write_all (callers taking turns never interleave frames).
// A body over the limit fails with "marco demasiado grande (N bytes)" and nothing is written.
//
// Reading: the end of the stream before the first length byte is the clean end (no message).
// An end inside the frame or a failed read gives "leer marco" (cause: the stream's error, or
// "fin del flujo tras K bytes"); a declared length over the limit gives
// "marco demasiado grande (N)" without reading the body; a body that is not the expected
// message gives "marco no válido" with the reader's error as cause. After any failed or
// cancelled read the stream is abandoned: nothing re-synchronises it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "core/wire/blob.h"
#include "core/wire/client_msg.h"
#include "core/wire/server_msg.h"
#include "core/wire/stream.h"

namespace wire {

inline constexpr std::size_t kMaxFrameBody = 8 * 1024 * 1024;

// The complete frame, length and body.
base::Result<std::string> encode_client_frame(const ClientMsg& msg);
base::Result<std::string> encode_blob_frame(const BlobReq& req);

// Fails with the encoding error, or "escribir marco" with the stream's error as cause.
asio::awaitable<base::Result<void>> write_client_frame(SendStream& out, const ClientMsg& msg);
asio::awaitable<base::Result<void>> write_blob_request(SendStream& out, const BlobReq& req);

// The body of the next frame, or none at the clean end.
asio::awaitable<base::Result<std::optional<std::vector<std::uint8_t>>>> read_frame_body(
    RecvStream& in);

asio::awaitable<base::Result<std::optional<ServerMsg>>> read_server_frame(RecvStream& in);
asio::awaitable<base::Result<std::optional<BlobResp>>> read_blob_reply(RecvStream& in);

}  // namespace wire
