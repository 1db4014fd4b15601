// Which device a call stream opens, and which devices the device lists offer.
#pragma once

#include <optional>
#include <string_view>

#include "base/result.h"
#include "screen-helper/call/audio_device.h"

namespace call::audio {

enum class Direction { Input, Output };

// An absent or empty id, or exactly "default", is the host's default of the direction ("no hay
// micrófono" / "no hay altavoz" without one). Any other id is looked up as it stands: "id «ID»:
// " and the layer's parse text when malformed, "no existe el dispositivo «ID»" when absent.
// A failing id never falls back to the default.
base::Result<DevicePtr> find_device(Host& host, std::optional<std::string_view> id,
                                    Direction direction);

// Whether a listed device (id, name) stays in the microphone list (`input`) or the speaker
// list. The sound server's own virtual devices leave both, and devices of the other direction
// (a speaker's monitor among the microphones) leave the list that does not fit them.
bool keep_device(std::string_view id, std::string_view name, bool input);

}  // namespace call::audio
