#include "screen-helper/capture/x11.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "base/log.h"

namespace capture::x11 {
namespace {

using std::chrono::milliseconds;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = base::log::get("vokra_screen::capture::dxgi");
  return log;
}

// True when the pointer, as drawn, covers a pixel of the monitor's picture.
bool on_picture(const MonitorDuplication& d) {
  const PointerState& p = d.pointer;
  if (!p.visible) return false;
  return p.x < std::int64_t{d.width} && p.y < std::int64_t{d.height} &&
         std::int64_t{p.x} + p.shape.width > 0 && std::int64_t{p.y} + p.shape.height > 0;
}

// Reads the pointer and its shape into the drawing state; true when a composed picture would
// change (a pointer moving over another monitor changes nothing here).
bool update_pointer(MonitorDuplication& d, bool fetch_shape) {
  const bool was_on = on_picture(d);
  const PointerState before{.x = d.pointer.x, .y = d.pointer.y, .visible = d.pointer.visible};
  bool shape_changed = false;
  if (fetch_shape) {
    if (auto image = d.desktop->cursor_image()) {
      d.pointer.shape = shape_from_argb(image->argb, image->width, image->height);
      d.xhot = image->xhot;
      d.yhot = image->yhot;
      shape_changed = true;
    }
  }
  const auto reading = d.desktop->query_pointer();
  const auto& bytes = d.pointer.shape.bytes;
  bool blank = true;
  for (std::size_t k = 3; k < bytes.size(); k += 4) {
    if (bytes[k] != 0) {
      blank = false;
      break;
    }
  }
  d.pointer.visible = reading && reading->on_screen && !blank;
  if (reading) {
    d.pointer.x = reading->x - d.xhot - d.rect.x;
    d.pointer.y = reading->y - d.yhot - d.rect.y;
  }
  const bool now_on = on_picture(d);
  if (!was_on && !now_on) return false;
  return shape_changed || before.visible != d.pointer.visible || before.x != d.pointer.x ||
         before.y != d.pointer.y;
}

void lose(MonitorDuplication& d, std::string_view why) {
  logger()->info("duplicación perdida ({}): se rehace", why);
  d.active = false;
}

// Grabs into a buffer of the desktop's; the last picture is let go first, so that its buffer can
// be taken again when nobody else holds it.
base::Result<GrabbedPixels> grab(MonitorDuplication& d) {
  d.picture = {};
  d.drawn.reset();
  return d.desktop->grab();
}

// Takes a grab as the picture; true when it may differ from the last one. Without damage
// reports the last picture is kept to tell.
bool take_picture(MonitorDuplication& d, GrabbedPixels pixels) {
  d.picture = std::move(pixels);
  const std::span<const std::uint8_t> bytes = d.picture.bytes;
  if (d.desktop->reports_damage()) return true;
  const bool same = d.last.size() == bytes.size() &&
                    std::memcmp(d.last.data(), bytes.data(), bytes.size()) == 0;
  if (!same) d.last.assign(bytes.begin(), bytes.end());
  return !same;
}

// The rectangle of `picture` that drawing `p` may change, clipped; empty when none.
MonitorDuplication::Drawn pointer_area(const PointerState& p, std::uint32_t width,
                                       std::uint32_t height) {
  MonitorDuplication::Drawn area;
  if (!p.visible) return area;
  const std::int64_t x0 = std::max<std::int64_t>(p.x, 0), y0 = std::max<std::int64_t>(p.y, 0);
  const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{p.x} + p.shape.width, width);
  const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{p.y} + p.shape.height, height);
  if (x1 <= x0 || y1 <= y0) return area;
  area.x = static_cast<std::uint32_t>(x0);
  area.y = static_cast<std::uint32_t>(y0);
  area.w = static_cast<std::uint32_t>(x1 - x0);
  area.h = static_cast<std::uint32_t>(y1 - y0);
  return area;
}

// Copies the rows of `area` between the picture and `area.under`.
void save_under(MonitorDuplication::Drawn& area, std::span<const std::uint8_t> picture,
                std::uint32_t width) {
  const std::size_t row = std::size_t{area.w} * 4;
  area.under.resize(row * area.h);
  for (std::uint32_t r = 0; r < area.h; ++r) {
    std::memcpy(area.under.data() + r * row,
                picture.data() + (std::size_t{area.y + r} * width + area.x) * 4, row);
  }
}

void restore_under(const MonitorDuplication::Drawn& area, std::span<std::uint8_t> picture,
                   std::uint32_t width) {
  const std::size_t row = std::size_t{area.w} * 4;
  for (std::uint32_t r = 0; r < area.h; ++r) {
    std::memcpy(picture.data() + (std::size_t{area.y + r} * width + area.x) * 4,
                area.under.data() + r * row, row);
  }
}

}  // namespace

Clocks Clocks::real() {
  return Clocks{
      .now = [] { return std::chrono::steady_clock::now(); },
      .sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); },
  };
}

base::Result<MonitorInfo> find_monitor(std::span<const MonitorInfo> monitors,
                                       std::string_view name) {
  for (const MonitorInfo& m : monitors) {
    if (m.device_name == name) return m;
  }
  return base::fail(base::Error("no está la salida " + std::string(name)));
}

base::Result<MonitorDuplication> open_duplication(std::string_view device_name) {
  auto desktop = connect_desktop();
  if (!desktop) return base::fail(std::move(desktop).error());
  return open_duplication(device_name, std::move(*desktop));
}

base::Result<MonitorDuplication> open_duplication(std::string_view device_name,
                                                  std::unique_ptr<Desktop> desktop,
                                                  Clocks clocks) {
  MonitorDuplication d;
  d.device_name = std::string(device_name);
  d.desktop = std::move(desktop);
  d.clocks = std::move(clocks);
  if (auto opened = reopen(d); !opened) return base::fail(std::move(opened).error());
  return d;
}

base::Result<void> reopen(MonitorDuplication& d) {
  d.active = false;
  d.last_open = d.clocks.now();
  auto monitors = d.desktop->monitors();
  if (!monitors) return base::fail(std::move(monitors).error());
  auto monitor = find_monitor(*monitors, d.device_name);
  if (!monitor) return base::fail(std::move(monitor).error());
  if (auto watched = d.desktop->watch(monitor->rect); !watched) return watched;
  d.rect = monitor->rect;
  // The desktop may have re-made its buffer for the rectangle: the old view is not kept.
  d.picture = {};
  d.last.clear();
  d.width = monitor->rect.w;
  d.height = monitor->rect.h;
  d.active = true;
  d.needs_grab = true;
  return {};
}

base::Result<bool> capture_frame(MonitorDuplication& d, std::chrono::nanoseconds timeout) {
  if (!d.active) {
    const auto now = d.clocks.now();
    if (d.last_open) {
      const auto since = now < *d.last_open ? milliseconds(0)
                                             : std::chrono::duration_cast<milliseconds>(now - *d.last_open);
      if (since < kReopenInterval) {
        d.clocks.sleep(std::min<std::chrono::nanoseconds>(timeout, kLostSleep));
        return false;
      }
    }
    if (auto opened = reopen(d); !opened) {
      logger()->debug("reabrir duplicación: {}", opened.error().display());
      return false;
    }
  }
  const bool fresh = d.needs_grab;
  d.needs_grab = false;
  bool changed = false;
  // The pointer is read after each grab: the desktop may have read it in the grab's round trip.
  if (fresh || !d.desktop->reports_damage()) {
    auto pixels = grab(d);
    if (!pixels) {
      lose(d, pixels.error().message());
      return false;
    }
    changed = take_picture(d, std::move(*pixels)) || fresh;
    changed = update_pointer(d, fresh) || changed;
  }
  const auto deadline = d.clocks.now() + timeout;
  // The first look takes only what has already arrived, so that a change made before this call
  // is reported at once.
  for (bool first = true; !changed; first = false) {
    const auto now = d.clocks.now();
    if (!first && now >= deadline) break;
    const auto wait_for =
        first ? milliseconds(0)
              : std::min(kPointerPoll, std::chrono::ceil<milliseconds>(deadline - now));
    auto wake = d.desktop->wait(wait_for);
    if (!wake) return base::fail(std::move(wake).error());
    if (wake->lost) {
      lose(d, *wake->lost);
      return false;
    }
    if (wake->damage) {
      auto pixels = grab(d);
      if (!pixels) {
        lose(d, pixels.error().message());
        return false;
      }
      take_picture(d, std::move(*pixels));
      changed = true;
    }
    changed = update_pointer(d, wake->shape_changed) || changed;
  }
  return changed;
}

codec::PlaneBytes compose_frame(MonitorDuplication& d) {
  const std::size_t size = std::size_t{d.width} * d.height * 4;
  if (d.picture.bytes.size() != size) {
    std::vector<std::uint8_t> blank(size, 0);
    draw_pointer(d.pointer, blank, d.width, d.height);
    return codec::PlaneBytes(std::move(blank));
  }
  if (d.drawn && !d.handed.expired()) {
    // The last composed picture is still held: the pointer moves on a copy, which becomes the
    // picture from now on.
    auto copy = std::make_shared<std::vector<std::uint8_t>>(d.picture.bytes.begin(),
                                                            d.picture.bytes.end());
    d.picture = GrabbedPixels{.owner = copy, .bytes = *copy};
  }
  if (d.drawn) restore_under(*d.drawn, d.picture.bytes, d.width);
  d.drawn = pointer_area(d.pointer, d.width, d.height);
  save_under(*d.drawn, d.picture.bytes, d.width);
  draw_pointer(d.pointer, d.picture.bytes, d.width, d.height);
  // The frame holds the buffer through a token of its own, whose life tells whether the frame
  // is still about.
  auto token = std::make_shared<std::shared_ptr<void>>(d.picture.owner);
  d.handed = token;
  return codec::PlaneBytes(std::move(token), d.picture.bytes);
}

base::Result<std::optional<codec::PlaneBytes>> current_frame(MonitorDuplication& d) {
  auto changed = capture_frame(d, std::chrono::nanoseconds(0));
  if (!changed) return base::fail(std::move(changed).error());
  if (!d.active || d.picture.bytes.size() != std::size_t{d.width} * d.height * 4) {
    return std::optional<codec::PlaneBytes>();
  }
  return std::optional<codec::PlaneBytes>(compose_frame(d));
}

}  // namespace capture::x11
