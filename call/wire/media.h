// The media of a call: audio in QUIC datagrams, each encoded video picture on a unidirectional
// stream of its own.
//
// Audio datagram: the kind byte 0x01, then the audio packet exactly as the media helper made
// it (its 13-byte header and the Opus data); the node never looks inside.
// Video stream: track u8 | 25-byte media header | picture, finished after the picture. The
// track byte passes as it came (0 camera, 1 screen, anything else too).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/encoding.h"
#include "base/media_header.h"
#include "base/result.h"

namespace quic {
class RecvStream;
}

namespace call::wire {

// The longest video stream a reader takes: 8 MiB of picture and the 26 bytes in front.
inline constexpr std::size_t kMaxVideo = 8388634;
inline constexpr std::uint8_t kAudioKind = 0x01;
// The kind byte and the audio header: shorter datagrams are dropped.
inline constexpr std::size_t kMinAudio = 14;
inline constexpr std::size_t kVideoPrefixSize = 1 + base::kMediaHeaderSize;

inline constexpr std::string_view kEmptyFrame = "fotograma vacío";

// The datagram for one audio packet, built once and sent to every peer.
std::shared_ptr<const base::Bytes> audio_datagram(std::span<const std::uint8_t> packet);
// The bytes of a received datagram that are handed on (all after the kind byte); none for a
// datagram to drop.
std::optional<std::span<const std::uint8_t>> audio_payload(std::span<const std::uint8_t> datagram);

struct VideoHead {
  std::uint8_t track = 0;
  base::MediaHeader header;
  bool operator==(const VideoHead&) const = default;
};

struct Video {
  VideoHead head;
  base::Bytes picture;
};

// The 26 bytes written in front of a picture.
std::array<std::uint8_t, kVideoPrefixSize> video_prefix(const VideoHead& head);

// Splits a whole video stream: "fotograma vacío" for 0 bytes, "cabecera corta" for 1 to 25.
// The picture is copied once.
base::Result<Video> parse_video(std::span<const std::uint8_t> bytes);
// Reads a video stream to its end (QUIC's "stream too long" past kMaxVideo, its reset and
// connection errors unchanged), then splits it.
boost::asio::awaitable<base::Result<Video>> read_video(quic::RecvStream& in);

}  // namespace call::wire
