// Control frames of a screen share (the call node frames its control messages the same way):
// a 4-byte big-endian length N, then N bytes of JSON, N from 0 to 65536. Frames follow one
// another on the control stream; only the length finds the next.
//
// Writing: one buffer of exactly N + 4 bytes, handed to the stream in one write, so writers
// taking turns under a lock never interleave and a write cancelled at its deadline has queued
// nothing of the frame. A body over the limit fails with "marco demasiado grande" and nothing
// is written.
//
// Reading: the end of the stream before the first length byte is the clean end (nothing). An
// end inside the length or the body gives "fin del flujo tras K bytes"; a declared length over
// the limit gives "marco demasiado grande" before anything of the body is read or allocated;
// stream errors ("stream reset by peer: CODE", the connection's) and the JSON reader's errors
// pass unchanged. After any error the stream is abandoned: nothing finds the next frame.
// Thread-compatible: one reader and one writer per stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/encoding.h"
#include "base/result.h"
#include "net/quic/stream.h"
#include "screen/wire/msg.h"

namespace screen::wire {

inline constexpr std::size_t kMaxFrame = 65536;
inline constexpr std::size_t kFrameLengthBytes = 4;

inline constexpr std::string_view kFrameTooLarge = "marco demasiado grande";
inline constexpr std::string_view kEarlyEnd = "fin del flujo tras ";  // + K + " bytes"

// The frame of one JSON body.
base::Result<base::Bytes> frame_of(std::string_view body);

// The body of the first frame of `bytes`, with `consumed` set to the frame's whole length;
// nothing (consumed 0) when `bytes` end before the frame does. Fails with "marco demasiado
// grande" as soon as the length is there. For tools and fuzzing; streams use read_frame_body.
base::Result<std::optional<std::span<const std::uint8_t>>> split_frame(
    std::span<const std::uint8_t> bytes, std::size_t& consumed);

// The body of the next frame, or nothing at the clean end.
boost::asio::awaitable<base::Result<std::optional<base::Bytes>>> read_frame_body(
    quic::RecvStream& in);
// Writes a whole frame (from frame_of) in one write; a failed encoding passes through.
boost::asio::awaitable<base::Result<void>> write_frame_bytes(quic::SendStream& out,
                                                             base::Result<base::Bytes> frame);

boost::asio::awaitable<base::Result<void>> write_frame(quic::SendStream& out, const HostMsg& m);
boost::asio::awaitable<base::Result<void>> write_frame(quic::SendStream& out, const ViewerMsg& m);

// The next message, or nothing at the clean end. M is HostMsg (viewer side) or ViewerMsg
// (host side).
template <class M>
boost::asio::awaitable<base::Result<std::optional<M>>> read_frame(quic::RecvStream& in);

extern template boost::asio::awaitable<base::Result<std::optional<HostMsg>>> read_frame<HostMsg>(
    quic::RecvStream& in);
extern template boost::asio::awaitable<base::Result<std::optional<ViewerMsg>>>
read_frame<ViewerMsg>(quic::RecvStream& in);

}  // namespace screen::wire
