/*
 * Names the sample formats, gives the byte width of the seven formats the callbacks handle, and
 * splits "HOST:ID" strings, accepting only the hosts listed for this platform.
 */
#include "screen-helper/call/audio_device.h"

#include <array>

namespace call::audio {
namespace {

// `parse_device_id` accepts only these host names.
constexpr std::string_view kHosts[] = {"pulse"};

}  // namespace

std::string_view format_name(SampleFormat format) {
  static constexpr std::array<std::string_view, 15> kNames = {
      "I8", "U8", "I16", "U16", "I24", "U24", "I32", "U32",
      "I64", "U64", "F32", "F64", "DsdU8", "DsdU16", "DsdU32"};
  // The table is indexed by the enum's numeric value, so its order must match the enum's
  // declaration order exactly.
  return kNames[std::size_t(format)];
}

std::size_t sample_bytes(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
    case SampleFormat::U8: return 1;
    case SampleFormat::I16:
    case SampleFormat::U16: return 2;
    case SampleFormat::I32:
    case SampleFormat::F32: return 4;
    case SampleFormat::F64: return 8;
    default: return 0;
  }
}

base::Result<DeviceId> parse_device_id(std::string_view text) {
  // Only the first colon splits the string: "pulse:a:b" gives host "pulse" and id "a:b".
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return base::fail(base::Error("falta «:»"));
  DeviceId id{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
  for (std::string_view h : kHosts) {
    // The comparison is exact and case-sensitive: "Pulse" is an unknown host.
    if (id.host == h) return id;
  }
  return base::fail(base::Error("servicio de audio desconocido: " + id.host));
}

}  // namespace call::audio
