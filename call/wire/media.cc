/*
 * Builds and splits the call's media units. An audio datagram is the kind byte followed by the
 * packet. A video stream is a track byte and the media header in front of the picture, written by
 * video_prefix and split again by parse_video.
 */
#include "call/wire/media.h"

#include <algorithm>
#include <string>

#include "screen/wire/packet.h"

namespace call::wire {

std::shared_ptr<const base::Bytes> audio_datagram(std::span<const std::uint8_t> packet) {
  // The buffer is one byte longer than the packet to hold the kind byte, so an empty packet gives
  // a single byte.
  auto d = std::make_shared<base::Bytes>(1 + packet.size());
  (*d)[0] = kAudioKind;
  std::copy(packet.begin(), packet.end(), d->begin() + 1);
  return d;
}

std::optional<std::span<const std::uint8_t>> audio_payload(
    std::span<const std::uint8_t> datagram) {
  // Any datagram under 14 bytes, or with a kind byte other than 0x01, is dropped; the rest of the
  // payload is not checked.
  if (datagram.size() < kMinAudio || datagram[0] != kAudioKind) return std::nullopt;
  return datagram.subspan(1);
}

std::array<std::uint8_t, kVideoPrefixSize> video_prefix(const VideoHead& head) {
  std::array<std::uint8_t, kVideoPrefixSize> out;
  out[0] = head.track;
  base::write_media_header(head.header, std::span(out).subspan(1));
  return out;
}

base::Result<Video> parse_video(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return base::fail(base::Error(std::string(kEmptyFrame)));
  // The header is read from everything after the track byte, so streams of 1 to 25 bytes fail as a
  // short header.
  auto header = base::read_media_header(bytes.subspan(1));
  if (!header) return base::fail(base::Error(std::string(screen::wire::kShortHeader)));
  // This is reached only when the header was read, so at least 26 bytes are present; exactly 26
  // gives an empty picture.
  auto picture = bytes.subspan(kVideoPrefixSize);
  return Video{VideoHead{bytes[0], *header}, base::Bytes(picture.begin(), picture.end())};
}

}  // namespace call::wire
