// What the call engine reads on its standard input, turned into typed values by pure functions:
// the JSON commands of kind-2 records (HelperCommand), a peer's video frame (kind 4: tile u16,
// the 25-byte media header, H.264 data) and a peer's voice packet (kind 5: peer u16, the 13-byte
// audio header, Opus data), all big-endian. Also the messages the command loop sends on to the
// audio and camera threads. Anything malformed is nothing, never an error: the engine drops it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/value.h"
#include "media-audio/aec.h"

namespace call {

using media_audio::NsMode;

// One received frame for a tile's decode thread.
struct TileFrame {
  std::uint64_t seq = 0;
  std::uint64_t capture_us = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool key = false;
  std::vector<std::uint8_t> data;  // H.264, possibly empty
};

// Messages of the command loop to the audio thread.
namespace audio_msg {
struct Mic { bool on = false; };
struct Send { bool on = false; };
struct SetMic { std::string id; };
struct SetSpk { std::string id; };
struct Ns { NsMode mode = NsMode::Low; };
struct TestSpeaker {};
struct PeerPacket {
  std::uint16_t peer = 0;
  std::uint32_t seq = 0;
  std::uint64_t ts_us = 0;
  std::uint8_t level = 0;  // 0..100
  std::vector<std::uint8_t> bytes;  // Opus, possibly empty
  std::uint64_t arrival_us = 0;
};
struct RemovePeer { std::uint16_t peer = 0; };
}  // namespace audio_msg
using AudioControl =
    std::variant<audio_msg::Mic, audio_msg::Send, audio_msg::SetMic, audio_msg::SetSpk,
                 audio_msg::Ns, audio_msg::TestSpeaker, audio_msg::PeerPacket,
                 audio_msg::RemovePeer>;

// Messages of the command loop to the camera thread.
namespace camera_msg {
struct On { bool on = false; };
struct Select { std::string id; };
}  // namespace camera_msg
using CameraControl = std::variant<camera_msg::On, camera_msg::Select>;

// The commands, with their fields already defaulted and clamped.
namespace cmd {
struct Ns { NsMode mode = NsMode::Low; };
struct Mic { bool on = false; };
struct Cam { bool on = false; };
struct Key {};
struct Send { bool on = false; };
struct Stop {};
struct Video {
  std::uint32_t width = 640;
  std::uint32_t height = 360;
  std::uint32_t fps = 30;
  std::uint32_t kbps = 600;
  bool operator==(const Video&) const = default;
};
struct Device {
  enum Kind { Cam, Mic, Spk };
  Kind kind = Cam;
  std::string id;
};
struct Bitrate { std::uint32_t kbps = 600; };
struct PeerRemove { std::uint16_t peer = 0; };
struct TileRemove { std::uint16_t tile = 0; };
struct TestSpeaker {};
}  // namespace cmd
using HelperCommand =
    std::variant<cmd::Ns, cmd::Mic, cmd::Cam, cmd::Key, cmd::Send, cmd::Stop, cmd::Video,
                 cmd::Device, cmd::Bitrate, cmd::PeerRemove, cmd::TileRemove, cmd::TestSpeaker>;

// "off", "low", "high"; anything else is nothing.
std::optional<NsMode> parse_noise_level(std::string_view text);

// Nothing for a value that is not an object with a known text "cmd", and for a command whose
// required field is missing or unusable (ns, bitrate, peer_remove, tile_remove).
std::optional<HelperCommand> parse_command(const json::Value& value);

struct PeerVideo {
  std::uint16_t tile = 0;
  TileFrame frame;
};
// Kind 4: nothing at 26 bytes or fewer.
std::optional<PeerVideo> split_peer_video(std::span<const std::uint8_t> payload);
// Kind 5: nothing at 14 bytes or fewer; a level above 100 reads 100.
std::optional<audio_msg::PeerPacket> split_peer_audio(std::span<const std::uint8_t> payload,
                                                      std::uint64_t arrival_us);

}  // namespace call
