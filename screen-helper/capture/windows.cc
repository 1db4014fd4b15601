/*
 * Capture sources for monitors and single windows on an X display, and the JSON list of what can
 * be captured. resolve_source maps "monitor:N" to a monitor by index and "window:N" to
 * resolve_window. resolve_window reads the window's rectangle, picks the monitor holding its
 * centre and duplicates that monitor. DuplicationSource wraps the duplication; for a window it
 * checks each call whether the window still exists or is minimised, and crops each composed
 * monitor picture to the window's current rectangle. list_sources reports monitors with
 * thumbnails, windows from the client list and portal false.
 */
#include "screen-helper/capture/windows.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "base/encoding.h"
#include "screen-helper/capture/clients.h"
#include "screen-helper/codec/thumbnail.h"
#include "screen-helper/capture/x_util.h"
#include "screen-helper/pipe/clock.h"

namespace capture::windows {
namespace {

constexpr std::string_view kNoMonitors = "sin pantallas";
// A crop narrower or shorter than this gives no frame.
constexpr std::uint32_t kMinWindowSide = 16;

// A monitor, or one window cut out of the picture of the monitor it was found on.
class DuplicationSource final : public CaptureSource {
 public:
  struct Window {
    // The window source keeps its own connection; queries_ is built on it.
    xutil::Connection conn;
    xcb_window_t id;
  };

  DuplicationSource(x11::MonitorDuplication duplication, ScreenRect area,
                    std::optional<Window> window)
      : duplication_(std::move(duplication)), area_(area), window_(std::move(window)) {
    // Only a window source gets queries_; a monitor source never uses it, since window_shown
    // returns first.
    if (window_) queries_.emplace(window_->conn.get(), window_->conn.root());
  }

  std::string kind() const override { return window_ ? "window" : "monitor"; }
  bool is_ended() const override { return ended_; }
  std::optional<ScreenRect> area() const override {
    // A window source reports no area; a monitor source reports its monitor's rectangle.
    if (window_) return std::nullopt;
    return area_;
  }

  base::Result<std::optional<CapturedFrame>> next_frame(std::chrono::nanoseconds timeout) override {
    if (!window_shown()) {
      // A minimised window sleeps out the timeout, as a wait with no new picture would, so a
      // polling caller does not spin; an ended one returns at once.
      if (!ended_) std::this_thread::sleep_for(timeout);
      return std::optional<CapturedFrame>();
    }
    // Three outcomes: an error, no change within the timeout (an empty result), or a change,
    // composed into a picture.
    auto changed = x11::capture_frame(duplication_, timeout);
    if (!changed) return base::fail(std::move(changed).error());
    if (!*changed) return std::optional<CapturedFrame>();
    return frame_of(x11::compose_frame(duplication_));
  }

  base::Result<std::optional<CapturedFrame>> current_frame() override {
    if (!window_shown()) return std::optional<CapturedFrame>();
    auto picture = x11::current_frame(duplication_);
    if (!picture) return base::fail(std::move(picture).error());
    if (!*picture) return std::optional<CapturedFrame>();
    return frame_of(**picture);
  }

 private:
  // False for a window that is minimised or has ended (which is then remembered); a monitor is
  // always shown.
  bool window_shown() {
    if (!window_) return true;
    if (!queries_->exists(window_->id)) {
      // Once set, ended_ is never cleared, so is_ended stays true.
      ended_ = true;
      return false;
    }
    return !queries_->minimized(window_->id);
  }

  std::optional<CapturedFrame> frame_of(codec::PlaneBytes picture) const {
    const std::uint64_t capture_us = helper_pipe::now_us();
    // A window frame is cut from the monitor picture; a monitor frame takes the whole picture as
    // is.
    if (window_) return window_frame(picture, capture_us);
    CapturedFrame frame;
    frame.capture_us = capture_us;
    frame.width = duplication_.width;
    frame.height = duplication_.height;
    frame.stride = frame.width * 4;
    frame.format = CaptureFormat::bgrx;
    frame.data = std::move(picture);
    return frame;
  }

  // The window's part of the composed picture; its rectangle is read again for every frame,
  // so that the capture follows a window that moves or resizes.
  std::optional<CapturedFrame> window_frame(const codec::PlaneBytes& picture,
                                            std::uint64_t capture_us) const {
    const auto rect = queries_->rect(window_->id);
    // An unreadable rectangle skips this frame only; the window may be readable next time.
    if (!rect) return std::nullopt;
    const std::uint32_t width = duplication_.width, height = duplication_.height;
    // The crop is relative to the monitor area and clipped to the picture, so every row copied
    // below lies inside it.
    const auto crop = window_crop(*rect, area_, width, height);
    if (!crop) return std::nullopt;
    CapturedFrame frame;
    frame.capture_us = capture_us;
    frame.width = crop->w;
    frame.height = crop->h;
    frame.stride = crop->w * 4;
    frame.format = CaptureFormat::bgrx;
    std::vector<std::uint8_t> bytes(std::size_t{frame.stride} * crop->h);
    for (std::uint32_t row = 0; row < crop->h; ++row) {
      // Source offset (y × width + x) × 4 in the monitor picture; each row copies crop width × 4
      // bytes.
      const std::size_t from = (std::size_t{crop->y + row} * width + static_cast<std::size_t>(crop->x)) * 4;
      std::memcpy(bytes.data() + std::size_t{row} * frame.stride, picture.data() + from, frame.stride);
    }
    frame.data = std::move(bytes);
    return frame;
  }

  x11::MonitorDuplication duplication_;
  ScreenRect area_;
  std::optional<Window> window_;
  std::optional<ClientQueries> queries_;
  bool ended_ = false;
};

base::Error window_gone() { return base::Error("la ventana ya no está"); }

base::Result<std::unique_ptr<CaptureSource>> resolve_window(std::string_view number) {
  auto handle = read_i64(number);
  if (!handle) return base::fail(base::Error("ventana").with_cause(std::move(handle).error()));
  // An XID is 32 bits: a larger number must not reach the server cut to another window.
  if (*handle < 1 || *handle > 0xFFFFFFFFll) return base::fail(window_gone());
  const auto id = static_cast<xcb_window_t>(*handle);
  auto conn = xutil::Connection::open();
  if (!conn) return base::fail(std::move(conn).error());
  // Queries on the new connection, which is then moved into the source for later checks.
  const ClientQueries queries(conn->get(), conn->root());
  const auto rect = queries.rect(id);
  if (!rect) return base::fail(window_gone());
  auto monitors = enum_monitors();
  if (!monitors) return base::fail(std::move(monitors).error());
  // The window is captured from the monitor holding its centre, or the first monitor when none
  // does.
  auto monitor = pick_monitor(*monitors, *rect);
  if (!monitor) return base::fail(std::move(monitor).error());
  auto duplication = x11::open_duplication(monitor->device_name);
  if (!duplication) return base::fail(std::move(duplication).error());
  return std::unique_ptr<CaptureSource>(std::make_unique<DuplicationSource>(
      std::move(*duplication), monitor->rect,
      DuplicationSource::Window{std::move(*conn), id}));
}

// Up to 10 waits of 100 ms each, about a second for a monitor that never shows a change.
constexpr int kThumbnailTries = 10;
constexpr std::chrono::milliseconds kThumbnailWait{100};
constexpr std::uint32_t kThumbnailWidth = 320;
constexpr std::uint8_t kThumbnailQuality = 70;

// Base64 of a JPEG of the monitor, or "" when none could be taken.
std::string thumbnail(const std::string& device_name) {
  auto d = x11::open_duplication(device_name);
  if (!d) return {};
  for (int attempt = 0; attempt < kThumbnailTries; ++attempt) {
    auto changed = x11::capture_frame(*d, kThumbnailWait);
    // An error or an unchanged picture only moves on to the next try.
    if (!changed || !*changed) continue;
    const codec::PlaneBytes picture = x11::compose_frame(*d);
    const codec::VideoImage image{.pixels = picture.span(), .width = d->width, .height = d->height,
                                  .stride = d->width * 4, .layout = codec::PixelLayout::bgrx};
    auto thumb = codec::encode_thumbnail(image, kThumbnailWidth, kThumbnailQuality);
    if (!thumb) return {};
    return base::base64_encode(thumb->jpeg, base::Base64::standard);
  }
  return {};
}

// Without a connection or a window manager there is simply no window to list.
json::Value window_objects() {
  json::Value out = json::Value::array();
  auto conn = xutil::Connection::open();
  // An empty array, not an error.
  if (!conn) return out;
  const ClientQueries queries(conn->get(), conn->root());
  for (const xcb_window_t window : queries.client_list()) {
    const auto props = queries.props(window);
    // Windows whose properties cannot be read, or that enum_windows_proc turns down, are left out.
    if (!props) continue;
    const auto entry = enum_windows_proc(*props);
    if (!entry) continue;
    json::Value o = json::Value::object();
    o.set("id", entry->id);
    o.set("minimized", entry->minimized);
    o.set("title", entry->title);
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace

json::Value monitor_entry(const x11::MonitorInfo& m, std::size_t index, std::string thumb) {
  json::Value o = json::Value::object();
  o.set("h", m.rect.h);
  // The index in this list, which resolve_source reads back after "monitor:".
  o.set("id", "monitor:" + std::to_string(index));
  o.set("name", m.device_name);
  // Primary here means the monitor whose corner is at (0, 0).
  o.set("primary", m.rect.x == 0 && m.rect.y == 0);
  o.set("thumb", std::move(thumb));
  o.set("w", m.rect.w);
  o.set("x", m.rect.x);
  o.set("y", m.rect.y);
  return o;
}

base::Result<json::Value> list_sources() {
  auto monitors = enum_monitors();
  if (!monitors) return base::fail(std::move(monitors).error());
  json::Value list = json::Value::array();
  for (std::size_t i = 0; i < monitors->size(); ++i) {
    const x11::MonitorInfo& m = (*monitors)[i];
    list.push_back(monitor_entry(m, i, thumbnail(m.device_name)));
  }
  json::Value doc = json::Value::object();
  doc.set("monitors", std::move(list));
  doc.set("portal", false);
  doc.set("windows", window_objects());
  return doc;
}

base::Result<std::vector<x11::MonitorInfo>> enum_monitors() {
  auto desktop = x11::connect_desktop();
  if (!desktop) return base::fail(std::move(desktop).error());
  return (*desktop)->monitors();
}

std::uint64_t monitor_index(std::string_view text) {
  // An optional "+" then digits: "+2" gives 2, while "", "x" or an overflowing number give 0, the
  // first monitor.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') return 0;
    const std::uint64_t digit = static_cast<std::uint64_t>(ch - '0');
    // Stops before value × 10 + digit would pass the u64 maximum.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

base::Result<x11::MonitorInfo> monitor_at(std::span<const x11::MonitorInfo> monitors,
                                          std::uint64_t index) {
  if (monitors.empty()) return base::fail(base::Error(std::string(kNoMonitors)));
  // An index past the end falls back to the first monitor.
  return index < monitors.size() ? monitors[index] : monitors.front();
}

base::Result<x11::MonitorInfo> pick_monitor(std::span<const x11::MonitorInfo> monitors,
                                            const WindowRect& rect) {
  if (monitors.empty()) return base::fail(base::Error(std::string(kNoMonitors)));
  // Signed 32-bit sums that truncate toward zero, as the centre has always been taken; the
  // sum is made in 64 bits so that no far-off rectangle overflows it.
  const auto cx = static_cast<std::int32_t>((std::int64_t{rect.left} + rect.right) / 2);
  const auto cy = static_cast<std::int32_t>((std::int64_t{rect.top} + rect.bottom) / 2);
  for (const x11::MonitorInfo& m : monitors) {
    const ScreenRect& r = m.rect;
    // Half-open bounds summed in 64 bits; the first monitor that holds the centre wins.
    if (r.x <= cx && cx < std::int64_t{r.x} + r.w && r.y <= cy && cy < std::int64_t{r.y} + r.h) {
      return m;
    }
  }
  return monitors.front();
}

base::Result<std::int64_t> read_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A lone sign or empty text is an error.
  if (text.empty()) return base::fail(base::Error("número vacío"));
  // Accumulated as a negative number, whose range holds the smallest value too.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (const char ch : text) {
    if (ch < '0' || ch > '9') return base::fail(base::Error("dígito no válido"));
    const int digit = ch - '0';
    // value × 10 - digit must stay at or above kMin; division truncating toward zero rounds this
    // bound up. "-9223372036854775808" reaches kMin exactly.
    if (value < (kMin + digit) / 10) {
      return base::fail(base::Error(negative ? "número demasiado pequeño" : "número demasiado grande"));
    }
    value = value * 10 - digit;
  }
  if (!negative) {
    // kMin has no positive counterpart, so "9223372036854775808" is too large.
    if (value == kMin) return base::fail(base::Error("número demasiado grande"));
    value = -value;
  }
  return value;
}

std::optional<ScreenRect> window_crop(const WindowRect& rect, const ScreenRect& area,
                                      std::uint32_t width, std::uint32_t height) {
  // Window edges relative to the monitor's corner, in 64 bits.
  const std::int64_t l = std::int64_t{rect.left} - area.x, t = std::int64_t{rect.top} - area.y;
  const std::int64_t r = std::int64_t{rect.right} - area.x, b = std::int64_t{rect.bottom} - area.y;
  const std::int64_t left = std::clamp<std::int64_t>(l, 0, width);
  const std::int64_t top = std::clamp<std::int64_t>(t, 0, height);
  // A window from left -10 to right 100 on a monitor at x 0 gives left 0 and width 100; an edge
  // left of the monitor gives 0.
  const std::int64_t w = r < 0 ? 0 : std::max<std::int64_t>(std::min<std::int64_t>(r, width) - left, 0);
  const std::int64_t h = b < 0 ? 0 : std::max<std::int64_t>(std::min<std::int64_t>(b, height) - top, 0);
  if (w < kMinWindowSide || h < kMinWindowSide) return std::nullopt;
  return ScreenRect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                    static_cast<std::uint32_t>(w) & ~1u, static_cast<std::uint32_t>(h) & ~1u};
}

base::Result<std::unique_ptr<CaptureSource>> resolve_source(std::string_view id) {
  constexpr std::string_view kMonitor = "monitor:";
  if (id.starts_with(kMonitor)) {
    auto monitors = enum_monitors();
    if (!monitors) return base::fail(std::move(monitors).error());
    // An unreadable or out-of-range number gives the first monitor instead of an error.
    auto monitor = monitor_at(*monitors, monitor_index(id.substr(kMonitor.size())));
    if (!monitor) return base::fail(std::move(monitor).error());
    auto duplication = x11::open_duplication(monitor->device_name);
    if (!duplication) return base::fail(std::move(duplication).error());
    return std::unique_ptr<CaptureSource>(
        std::make_unique<DuplicationSource>(std::move(*duplication), monitor->rect, std::nullopt));
  }
  constexpr std::string_view kWindow = "window:";
  if (id.starts_with(kWindow)) return resolve_window(id.substr(kWindow.size()));
  // Any other prefix is an error naming the id.
  return base::fail(base::Error("fuente desconocida: " + std::string(id)));
}

}  // namespace capture::windows
