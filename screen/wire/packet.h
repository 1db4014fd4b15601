// Video packets of a screen share: one unidirectional stream per encoded frame, opened by the
// host and finished after the frame; its whole content is the 25-byte media header and then
// the payload, with no length field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/encoding.h"
#include "base/media_header.h"
#include "base/result.h"

namespace quic {
class Connection;
}

namespace screen::wire {

// The longest packet a viewer reads: 8 MiB of payload and the header.
inline constexpr std::size_t kMaxPacket = 8388633;

inline constexpr std::string_view kShortHeader = "cabecera corta";

// One encoded frame on the host, built once and shared by every viewer's queue; freed with its
// last holder.
class EncodedFrame {
 public:
  EncodedFrame(base::MediaHeader header, base::Bytes payload)
      : header_(header), payload_(std::move(payload)) {}
  static std::shared_ptr<const EncodedFrame> share(base::MediaHeader header, base::Bytes payload) {
    return std::make_shared<const EncodedFrame>(header, std::move(payload));
  }

  const base::MediaHeader& header() const { return header_; }
  std::span<const std::uint8_t> payload() const { return payload_; }

 private:
  const base::MediaHeader header_;
  const base::Bytes payload_;
};

// A packet as the viewer read it.
struct Packet {
  base::MediaHeader header;
  base::Bytes payload;
};

// Splits the content of one packet stream; "cabecera corta" below 25 bytes. The payload is
// copied once.
base::Result<Packet> read_packet(std::span<const std::uint8_t> bytes);

// Sends `frame` on a new unidirectional stream: priority 1 for a key frame, 0 otherwise, so a
// key frame overtakes delta frames still waiting on the connection; the header and the payload
// as two writes; then the end of the stream. The size is not checked: the viewer refuses what
// is too long. Fails with the connection's or the stream's error.
boost::asio::awaitable<base::Result<void>> write_packet(quic::Connection& conn,
                                                        const EncodedFrame& frame);

}  // namespace screen::wire
