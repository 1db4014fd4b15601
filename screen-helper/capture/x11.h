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
#include "screen-helper/codec/codec.h"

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

// What a grab wrote. The duplication draws the pointer into these bytes; `owner` keeps them
// valid, and a desktop grabs into no buffer whose owner is still held by anybody else, so that
// a picture handed on never changes under its holder.
struct GrabbedPixels {
  std::shared_ptr<void> owner;
  std::span<std::uint8_t> bytes;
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
  // The watched rectangle's pixels (B, G, R, X, rows packed) in a buffer nobody else holds; the
  // damage seen so far is cleared. Fails with "error X N" when the server refuses the grab.
  virtual base::Result<GrabbedPixels> grab() = 0;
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
  // The last grab, width × height × 4 bytes in the desktop's own buffer, with the pointer drawn
  // in once composed; empty until the first grab after a (re)open. The composed picture is
  // handed out without a copy.
  GrabbedPixels picture;
  // Where the pointer was drawn into `picture` (clipped to it) and the grab's own pixels there,
  // so that a pointer that moves over an unchanged picture is re-drawn in place.
  struct Drawn {
    std::uint32_t x = 0, y = 0, w = 0, h = 0;
    std::vector<std::uint8_t> under;
  };
  std::optional<Drawn> drawn;
  // Alive while a picture composed from `picture` is held outside: it is then not drawn into.
  std::weak_ptr<const void> handed;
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

// The picture with the pointer drawn into it. The bytes are the grab's own: nothing is copied
// unless the last composed picture is still held and only the pointer moved since.
codec::PlaneBytes compose_frame(MonitorDuplication& d);

// The composed picture as the monitor stands now, whether or not it changed: what changed since
// the last capture is taken in first, without waiting. Nothing while the duplication is lost or
// has no picture; fails only as capture_frame does.
base::Result<std::optional<codec::PlaneBytes>> current_frame(MonitorDuplication& d);

}  // namespace capture::x11
