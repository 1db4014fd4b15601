// Frames of the anchor protocol: a 4-byte big-endian length and that many bytes of JSON text,
// at most 8388608. Raw blob bytes follow a frame on blob streams unframed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "tools/test-anchor/connection.h"

namespace test_anchor {

inline constexpr std::size_t kMaxFrame = 8388608;

struct FrameRead {
  enum Kind { frame, end, too_big, broken };
  Kind kind = end;
  std::string body;   // for frame
  std::string error;  // for too_big and broken
};

// Fills buf, or returns fewer bytes when the stream ends first.
asio::awaitable<base::Result<std::size_t>> read_exact(Stream& s, std::span<std::uint8_t> buf);

// The next frame; `end` when the stream finished exactly at a frame boundary; `too_big` for a
// declared length above the limit (the body is not read); `broken` for an end inside a frame or
// a failed read.
asio::awaitable<FrameRead> read_frame(Stream& s);

std::string encode_frame(std::string_view body);
asio::awaitable<base::Result<void>> write_frame(Stream& s, std::string_view body);

}  // namespace test_anchor
