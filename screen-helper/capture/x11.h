// Capture of one monitor of the X11 desktop: its picture (MIT-SHM, else GetImage), what changed
// (XDamage, else a comparison with the last picture), the pointer (XFixes) drawn into it, and a
// quiet, throttled reopen when the screen's layout changes under it.
//
// Each duplication owns one connection to the X server named by DISPLAY, behind the small
// `Desktop` interface so that the reopen rules can be checked with a double. A duplication is
// owned and used by one thread and takes no locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "screen-helper/capture/frame.h"
#include "screen-helper/capture/pointer.h"

namespace capture::x11 {

// One monitor of the screen. Its name is the RandR monitor's name; a server without RandR 1.5
// has one monitor, "screen", covering the root window.
struct MonitorInfo {
  std::string device_name;
  ScreenRect rect;
  bool operator==(const MonitorInfo&) const = default;
};

// A duplication stays quiet this long after an attempt to reopen it.
inline constexpr std::chrono::milliseconds kReopenInterval{250};
inline constexpr std::chrono::milliseconds kLostSleep{50};
// How often a waiting capture looks at the pointer, which X reports no motion of by itself.
inline constexpr std::chrono::milliseconds kPointerPoll{16};

// What a wait on the desktop saw.
struct Wake {
  bool damage = false;         // something was drawn inside the watched rectangle
  bool shape_changed = false;  // the pointer's shape changed
  std::optional<std::string> lost;  // why the rectangle can no longer be trusted ("RandR")
};

struct PointerReading {
  std::int32_t x = 0, y = 0;  // the pointer on the root window
  bool on_screen = true;
};

struct CursorImage {
  std::vector<std::uint32_t> argb;  // premultiplied
  std::uint32_t width = 0, height = 0;
  std::int32_t xhot = 0, yhot = 0;
};

// The display as a duplication needs it; the real one is one X connection.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // The monitors in RandR's order, read afresh.
  virtual base::Result<std::vector<MonitorInfo>> monitors() = 0;
  // Watches `rect` of the root from now on: damage, pointer shape and layout changes.
  virtual base::Result<void> watch(const ScreenRect& rect) = 0;
  // Without damage reports a caller must grab and compare to see a change.
  virtual bool reports_damage() const = 0;
  // Waits up to `timeout` for events; returns what they said (nothing after a quiet timeout).
  virtual base::Result<Wake> wait(std::chrono::milliseconds timeout) = 0;
  // The watched rectangle's pixels (B, G, R, X, rows packed), valid until the next grab; the
  // damage seen so far is cleared. Fails with "error X N" when the server refuses the grab.
  virtual base::Result<std::span<const std::uint8_t>> grab() = 0;
  // The pointer now; right after a grab, the reading taken in the grab's own round trip.
  virtual std::optional<PointerReading> query_pointer() = 0;
  virtual std::optional<CursorImage> cursor_image() = 0;
};

// A real Desktop on a new connection to DISPLAY.
base::Result<std::unique_ptr<Desktop>> connect_desktop();

// The clocks a duplication paces its reopens by, replaceable in tests.
struct Clocks {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;
  static Clocks real();
};

struct MonitorDuplication {
  std::string device_name;
  ScreenRect rect;  // where the monitor was at the last (re)open
  std::unique_ptr<Desktop> desktop;
  Clocks clocks;
  // The last grab, width × height × 4 bytes in the desktop's own buffer (no copy is made: the
  // composed picture is the one copy a frame needs); empty until the first grab after a
  // (re)open.
  std::span<const std::uint8_t> picture;
  std::vector<std::uint8_t> last;  // a copy to compare with, only without damage reports
  PointerState pointer;
  std::int32_t xhot = 0, yhot = 0;  // the shape's hot spot
  bool needs_grab = true;  // (re)opened: the first capture grabs whatever the damage says
  std::optional<std::chrono::steady_clock::time_point> last_open;
  bool active = false;  // false while lost
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The monitor named `name` among `monitors`; fails with "no está la salida " + name.
base::Result<MonitorInfo> find_monitor(std::span<const MonitorInfo> monitors,
                                       std::string_view name);

base::Result<MonitorDuplication> open_duplication(std::string_view device_name);
// The same on a given desktop (tests pass a double).
base::Result<MonitorDuplication> open_duplication(std::string_view device_name,
                                                  std::unique_ptr<Desktop> desktop,
                                                  Clocks clocks = Clocks::real());

// Looks the monitor up again by name and watches its rectangle; the picture is re-made only
// when the size changed. Sets `last_open` whether or not it succeeds.
base::Result<void> reopen(MonitorDuplication& d);

// Waits up to `timeout` for the first change of the picture or the pointer; true when a
// composed picture would differ from the last one.
base::Result<bool> capture_frame(MonitorDuplication& d, std::chrono::nanoseconds timeout);

// `out` becomes the picture with the pointer drawn into it.
void compose_frame(const MonitorDuplication& d, std::vector<std::uint8_t>& out);

}  // namespace capture::x11
