// The desktop's capture sources, named by the ids the application passes to `share`:
// "monitor:N" (the N-th monitor in RandR's order) and "window:XID" (a client of the window
// manager, cut out of the picture of the monitor under its centre).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"
#include "base/result.h"
#include "screen-helper/capture/frame.h"
#include "screen-helper/capture/x11.h"

namespace capture::windows {

// A window's place on the desktop: right and bottom are one past its last pixel.
struct WindowRect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const WindowRect&) const = default;
};

// The monitors of DISPLAY's screen, in their order.
base::Result<std::vector<x11::MonitorInfo>> enum_monitors();

// The index of "monitor:" + `text`: an unsigned decimal with an optional "+"; anything else
// (empty, a lone sign, another character, more than 64 bits) is 0.
std::uint64_t monitor_index(std::string_view text);
// The monitor at `index`, the first when it is past the end; "sin pantallas" when none.
base::Result<x11::MonitorInfo> monitor_at(std::span<const x11::MonitorInfo> monitors,
                                          std::uint64_t index);
// The first monitor that holds the centre of `rect`, else the first; "sin pantallas" when none.
base::Result<x11::MonitorInfo> pick_monitor(std::span<const x11::MonitorInfo> monitors,
                                            const WindowRect& rect);

// The signed 64-bit decimal `text` (optional sign); fails with "número vacío", "dígito no
// válido", "número demasiado grande" or "número demasiado pequeño".
base::Result<std::int64_t> read_i64(std::string_view text);

// The part of a window's rectangle (desktop coordinates) that a W × H picture of the monitor
// at `area` holds, both sides made even; nothing when less than 16 pixels remain either way.
std::optional<ScreenRect> window_crop(const WindowRect& rect, const ScreenRect& area,
                                      std::uint32_t width, std::uint32_t height);

// The source `id` names. Fails with "sin pantallas", "ventana" (cause: the reader's text), "la
// ventana ya no está", "fuente desconocida: " + id, or the duplication's error.
base::Result<std::unique_ptr<CaptureSource>> resolve_source(std::string_view id);

// One monitor object of the `list` document; "primary" only for the monitor at (0, 0).
json::Value monitor_entry(const x11::MonitorInfo& monitor, std::size_t index, std::string thumb);

// The `list` document: {"monitors":[…],"portal":false,"windows":[…]}, every monitor with a
// JPEG thumbnail (Base64, "" when none could be taken) and every shareable client window in
// _NET_CLIENT_LIST order. Fails only when the monitors cannot be read.
base::Result<json::Value> list_sources();

}  // namespace capture::windows
