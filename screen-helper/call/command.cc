/*
 * Turns JSON command objects and binary peer payloads into the typed values of command.h.
 * parse_command dispatches on the text "cmd" to small helpers that read fields leniently:
 * count_field takes only non-negative integers, u16_field narrows them, on_field takes only true,
 * and numeric settings are clamped into fixed ranges. split_peer_video and split_peer_audio read a
 * big-endian u16 prefix, then a fixed header, and copy the rest as the encoded data. Every
 * function is stateless and returns nothing for input it cannot use.
 */
#include "screen-helper/call/command.h"

#include <algorithm>
#include <limits>

#include "base/media_header.h"

namespace call {
namespace {

// A field counts as a number only when it is a non-negative JSON integer.
std::optional<std::uint64_t> count_field(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  // A negative number, a fraction or a number beyond u64 fails is_u64 and so reads as absent,
  // leaving the caller's default in place.
  if (!v || !v->is_number() || !v->as_number().is_u64()) return std::nullopt;
  return v->as_number().u64();
}

std::optional<std::uint16_t> u16_field(const json::Value& object, std::string_view key) {
  auto n = count_field(object, key);
  // Values above 65535 are nothing rather than wrapped: a peer of 65536 drops the whole command
  // instead of naming peer 0.
  if (!n || *n > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

// "on" is on only as the JSON value true.
bool on_field(const json::Value& object) {
  const json::Value* v = object.find("on");
  // So "on": 1 or "on": "true" both mean off.
  return v && v->is_bool() && v->as_bool();
}

std::uint32_t clamp_u32(std::uint64_t v, std::uint32_t low, std::uint32_t high) {
  // Clamping in 64 bits before narrowing keeps a huge value such as 2^40 from wrapping to a small
  // one; it becomes `high`.
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(v, low, high));
}

cmd::Video video_command(const json::Value& c) {
  cmd::Video v;
  // Clamped, then the low bit cleared so sizes are even: w 641 gives 640, w 5 gives 16, w 5000
  // gives 3840. Missing fields keep 640×360 at 30 fps and 600 kbps.
  if (auto w = count_field(c, "w")) v.width = clamp_u32(*w, 16, 3840) & ~1u;
  if (auto h = count_field(c, "h")) v.height = clamp_u32(*h, 16, 2160) & ~1u;
  if (auto fps = count_field(c, "fps")) v.fps = clamp_u32(*fps, 1, 60);
  if (auto kbps = count_field(c, "kbps")) v.kbps = clamp_u32(*kbps, 50, 20000);
  return v;
}

std::optional<HelperCommand> device_command(const json::Value& c) {
  const json::Value* kind = c.find("kind");
  if (!kind || !kind->is_string()) return std::nullopt;
  const json::Value* id = c.find("id");
  // A missing or non-text id becomes the empty text, which still yields a valid Device command.
  std::string text = id && id->is_string() ? std::string(id->as_string()) : std::string();
  const std::string_view k = kind->as_string();
  if (k == "cam") return cmd::Device{cmd::Device::Cam, std::move(text)};
  if (k == "mic") return cmd::Device{cmd::Device::Mic, std::move(text)};
  if (k == "spk") return cmd::Device{cmd::Device::Spk, std::move(text)};
  return std::nullopt;
}

// Bytes 0x01 0x02 read 258.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
std::uint64_t be64(const std::uint8_t* p) { return std::uint64_t(be32(p)) << 32 | be32(p + 4); }

}  // namespace

std::optional<NsMode> parse_noise_level(std::string_view text) {
  if (text == "off") return NsMode::Off;
  if (text == "low") return NsMode::Low;
  if (text == "high") return NsMode::High;
  return std::nullopt;
}

std::optional<HelperCommand> parse_command(const json::Value& c) {
  if (!c.is_object()) return std::nullopt;
  const json::Value* name_value = c.find("cmd");
  if (!name_value || !name_value->is_string()) return std::nullopt;
  const std::string_view name = name_value->as_string();
  // Of the commands with fields, "ns" is dropped when its level is missing or unknown, while the
  // on/off commands just default to off.
  if (name == "ns") {
    const json::Value* level = c.find("level");
    if (!level || !level->is_string()) return std::nullopt;
    auto mode = parse_noise_level(level->as_string());
    if (!mode) return std::nullopt;
    return cmd::Ns{*mode};
  }
  if (name == "mic") return cmd::Mic{on_field(c)};
  if (name == "cam") return cmd::Cam{on_field(c)};
  if (name == "key") return cmd::Key{};
  if (name == "send") return cmd::Send{on_field(c)};
  if (name == "stop") return cmd::Stop{};
  if (name == "video") return video_command(c);
  if (name == "device") return device_command(c);
  if (name == "bitrate") {
    auto kbps = count_field(c, "kbps");
    // Unlike "video", where a missing kbps keeps 600, a bitrate command without a usable kbps is
    // dropped.
    if (!kbps) return std::nullopt;
    return cmd::Bitrate{clamp_u32(*kbps, 50, 20000)};
  }
  if (name == "peer_remove") {
    auto peer = u16_field(c, "peer");
    if (!peer) return std::nullopt;
    return cmd::PeerRemove{*peer};
  }
  if (name == "tile_remove") {
    auto tile = u16_field(c, "tile");
    if (!tile) return std::nullopt;
    return cmd::TileRemove{*tile};
  }
  if (name == "test_speaker") return cmd::TestSpeaker{};
  return std::nullopt;
}

std::optional<PeerVideo> split_peer_video(std::span<const std::uint8_t> p) {
  constexpr std::size_t kHead = 2 + base::kMediaHeaderSize;
  // At exactly 27 bytes the frame has its header and empty H.264 data.
  if (p.size() < kHead) return std::nullopt;
  // The media header starts right after the two tile bytes.
  auto header = base::read_media_header(p.subspan(2));
  PeerVideo out;
  out.tile = be16(p.data());
  out.frame.seq = header->seq;
  out.frame.capture_us = header->capture_us;
  out.frame.key = header->key;
  out.frame.width = header->width;
  out.frame.height = header->height;
  out.frame.data.assign(p.begin() + kHead, p.end());
  return out;
}

std::optional<audio_msg::PeerPacket> split_peer_audio(std::span<const std::uint8_t> p,
                                                      std::uint64_t arrival_us) {
  // After the peer u16: seq u32 at offset 2, timestamp u64 at 6, level byte at 14, Opus from 15.
  constexpr std::size_t kHead = 2 + 13;
  if (p.size() < kHead) return std::nullopt;
  audio_msg::PeerPacket out;
  out.peer = be16(p.data());
  out.seq = be32(p.data() + 2);
  out.ts_us = be64(p.data() + 6);
  // A level byte of 200 reads 100.
  out.level = std::min<std::uint8_t>(p[14], 100);
  out.bytes.assign(p.begin() + kHead, p.end());
  out.arrival_us = arrival_us;
  return out;
}

}  // namespace call
