// Relay frames on the inner relay connection: a kind byte, a 32-bit big-endian body length and
// the body, at most 65536 bytes. Kind 1 holds one JSON message, kind 2 a 64-bit big-endian
// channel number and one relayed datagram, kind 3 (keep-alive) nothing.
//
// Encoding and decoding are pure; the connection's writer and reader (signal.h) move the bytes.
// The module's namespace is relay_signal: a namespace named signal would clash with the C
// library's signal() wherever <csignal> is seen, as it is through Asio.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "net/proto/relay_msg.h"

namespace relay_signal {

inline constexpr std::size_t kMaxFrameBody = 65536;
inline constexpr std::size_t kFrameHeader = 5;
inline constexpr std::size_t kChannelBytes = 8;
inline constexpr std::size_t kMaxChannelData = kMaxFrameBody - kChannelBytes;

inline constexpr std::string_view kErrFrameTooBig = "trama demasiado grande";
inline constexpr std::string_view kErrUnknownFrame = "trama desconocida";

struct RelayFrame {
  struct Text {
    std::string json;
  };
  struct Data {
    std::uint64_t chan = 0;
    std::vector<std::uint8_t> bytes;
  };
  struct KeepAlive {};

  std::variant<Text, Data, KeepAlive> v;
};

// The whole frame in one buffer; "trama demasiado grande" when the body passes the limit.
base::Result<std::vector<std::uint8_t>> encode_frame(const RelayFrame& f);

// The text frame of a message. Writing a message cannot fail.
RelayFrame text_frame(const proto::ToRelay& msg);

struct FrameHeader {
  std::uint8_t kind = 0;
  std::uint32_t length = 0;
};

// The header's length checked: "trama demasiado grande (N)" past the limit. The kind is checked
// with the body, so an unknown kind of a sane length is reported after its body was read.
base::Result<FrameHeader> parse_header(std::span<const std::uint8_t, kFrameHeader> header);

// A received frame. Text bodies are the relay's JSON, read by the caller.
struct InFrame {
  std::uint8_t kind = 0;
  std::uint64_t chan = 0;                 // kind 2
  std::span<const std::uint8_t> payload;  // kind 1: the JSON; kind 2: the data
};

// "trama desconocida 2" for a kind-2 body under 8 bytes, "trama desconocida N" for other kinds.
base::Result<InFrame> parse_body(std::uint8_t kind, std::span<const std::uint8_t> body);

// Decodes the frame at the start of `input` (for byte buffers: fuzzing, test peers). Nothing
// when the input ends inside the frame; `consumed` is the frame's size otherwise.
base::Result<std::optional<InFrame>> decode_frame(std::span<const std::uint8_t> input,
                                                  std::size_t& consumed);

}  // namespace relay_signal
