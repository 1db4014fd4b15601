/*
 * Resolves a requested device id into a device of the host, using the direction's default when no
 * id is given, and decides which listed devices stay in the microphone and speaker lists. Only ids
 * under the PipeWire and PulseAudio prefixes are filtered; devices of any other host are always
 * kept.
 */
#include "screen-helper/call/audio_lookup.h"

#include <string>

namespace call::audio {
namespace {

// Hosts whose ids the filter reads: the PipeWire host, and PulseAudio, which on PipeWire
// desktops is pipewire-pulse and names its devices alike.
constexpr std::string_view kFilteredPrefixes[] = {"pipewire:", "pulse:"};

}  // namespace

base::Result<DevicePtr> find_device(Host& host, std::optional<std::string_view> id,
                                    Direction direction) {
  const bool input = direction == Direction::Input;
  // Only the exact word "default" falls back to the default device; "Default" goes on to be parsed
  // as an id and fails for lack of a colon.
  if (!id || id->empty() || *id == "default") {
    DevicePtr d = input ? host.default_input_device() : host.default_output_device();
    if (!d) return base::fail(base::Error(input ? "no hay micrófono" : "no hay altavoz"));
    return d;
  }
  const std::string text(*id);
  // Parsing only validates the id; the lookup below uses the whole original text, not the parsed
  // parts.
  if (auto parsed = parse_device_id(text); !parsed) {
    return base::fail(base::Error("id «" + text + "»: " + parsed.error().display()));
  }
  DevicePtr d = host.device(text);
  if (!d) return base::fail(base::Error("no existe el dispositivo «" + text + "»"));
  return d;
}

bool keep_device(std::string_view id, std::string_view name, bool input) {
  std::string_view rest;
  bool filtered = false;
  // The two prefixes cannot both match one id, so `rest` is the id with at most one prefix
  // removed.
  for (std::string_view prefix : kFilteredPrefixes) {
    if (id.starts_with(prefix)) {
      rest = id.substr(prefix.size());
      filtered = true;
    }
  }
  if (!filtered) return true;
  // These three are matched exactly; a longer id that only contains one of them is handled by the
  // word checks below.
  if (rest == "output_default" || rest == "input_default" || rest == "sink_default") return false;
  if (name == "unknown") return false;
  if (rest.starts_with("vokra")) return false;
  const auto holds = [rest](std::string_view word) { return rest.find(word) != rest.npos; };
  // The words are found anywhere in `rest`: "alsa_output.pci.analog-stereo.monitor" holds
  // "output", so it leaves the microphone list but stays among the speakers.
  if (input) return !holds("output") && !holds("sink");
  return !holds("input") && !holds("source");
}

}  // namespace call::audio
