// The real Desktop of a duplication: one xcb connection to DISPLAY and the extensions it finds.
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "base/log.h"
#include "screen-helper/capture/x11.h"
#include "screen-helper/capture/x_util.h"

namespace capture::x11 {
namespace {

using xutil::reply;

bool intersects(const xcb_rectangle_t& a, const ScreenRect& b) {
  const std::int64_t ax2 = std::int64_t{a.x} + a.width, ay2 = std::int64_t{a.y} + a.height;
  const std::int64_t bx2 = std::int64_t{b.x} + b.w, by2 = std::int64_t{b.y} + b.h;
  return a.x < bx2 && b.x < ax2 && a.y < by2 && b.y < ay2;
}

// A shared-memory segment's mapping in this process. The X server's side is let go by the
// desktop that attached it; the mapping stays until the last picture in it is dropped, which
// may outlive the desktop.
struct Segment {
  xcb_shm_seg_t id = 0;
  void* address = nullptr;
  std::size_t size = 0;
  Segment() = default;
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;
  ~Segment() {
    if (address) shmdt(address);
  }
  std::span<std::uint8_t> bytes() const { return {static_cast<std::uint8_t*>(address), size}; }
};

// Grabs go to a segment that no picture holds; a few are kept, as many as the pictures held at
// once (the one being sent, the one kept for a key frame, the next one) need.
constexpr std::size_t kMaxSegments = 4;

class XDesktop final : public Desktop {
 public:
  explicit XDesktop(xutil::Connection conn) : conn_(std::move(conn)) {
    xcb_connection_t* c = conn_.get();
    root_ = conn_.root();
    if (const auto* e = xcb_get_extension_data(c, &xcb_shm_id); e && e->present) {
      auto v = reply(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
      shm_ = v != nullptr;
    }
    if (const auto* e = xcb_get_extension_data(c, &xcb_damage_id); e && e->present) {
      auto v = reply(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
      damage_base_ = e->first_event;
      damage_ext_ = v != nullptr;
    }
    if (const auto* e = xcb_get_extension_data(c, &xcb_randr_id); e && e->present) {
      auto v = reply(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
      randr_base_ = e->first_event;
      randr_ = v != nullptr;
      randr15_ = v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 5));
    }
    if (const auto* e = xcb_get_extension_data(c, &xcb_xfixes_id); e && e->present) {
      auto v = reply(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
      xfixes_base_ = e->first_event;
      xfixes_ = v != nullptr;
    }
  }

  ~XDesktop() override {
    xcb_connection_t* c = conn_.get();
    if (damage_) xcb_damage_destroy(c, damage_);
    drop_segments();
    xcb_flush(c);
  }

  base::Result<std::vector<MonitorInfo>> monitors() override {
    xcb_connection_t* c = conn_.get();
    std::vector<MonitorInfo> out;
    if (randr15_) {
      auto r = reply(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root_, 1), nullptr));
      if (!r) return base::fail(lost_connection());
      for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem;
           xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* m = it.data;
        out.push_back({xutil::atom_name(c, m->name),
                       ScreenRect{m->x, m->y, m->width, m->height}});
      }
      if (!out.empty()) return out;
    }
    const xcb_screen_t* s = conn_.screen();
    out.push_back({"screen", ScreenRect{0, 0, s->width_in_pixels, s->height_in_pixels}});
    return out;
  }

  base::Result<void> watch(const ScreenRect& rect) override {
    xcb_connection_t* c = conn_.get();
    if (xcb_connection_has_error(c)) return base::fail(lost_connection());
    rect_ = rect;
    const std::size_t size = std::size_t{rect.w} * rect.h * 4;
    if (shm_ && size != segment_size_) {
      drop_segments();
      segment_size_ = size;
      if (!make_segment()) shm_ = false;  // GetImage serves from now on
    }
    if (!selected_) {
      if (damage_ext_) {
        damage_ = xcb_generate_id(c);
        xcb_damage_create(c, damage_, root_, XCB_DAMAGE_REPORT_LEVEL_DELTA_RECTANGLES);
      }
      if (randr_) {
        xcb_randr_select_input(c, root_,
                               XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
      }
      if (xfixes_) {
        xcb_xfixes_select_cursor_input(c, root_, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
      }
      selected_ = true;
    }
    // Events of the old rectangle say nothing about the new one.
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) std::free(ev);
    xcb_flush(c);
    return {};
  }

  bool reports_damage() const override { return damage_ext_; }

  base::Result<Wake> wait(std::chrono::milliseconds timeout) override {
    xcb_connection_t* c = conn_.get();
    Wake wake;
    bool any = drain(wake);
    if (!any && timeout.count() > 0) {
      pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(timeout.count())) > 0) drain(wake);
    }
    if (xcb_connection_has_error(c)) return base::fail(lost_connection());
    return wake;
  }

  base::Result<GrabbedPixels> grab() override {
    xcb_connection_t* c = conn_.get();
    // Cleared before the grab, so that drawing during it is reported again.
    if (damage_) xcb_damage_subtract(c, damage_, XCB_NONE, XCB_NONE);
    // The pointer is asked for in the same round trip; its reply comes before the picture's.
    const xcb_query_pointer_cookie_t pointer = xcb_query_pointer(c, root_);
    auto pixels = grab_pixels();
    pointer_.emplace(read_pointer(pointer));
    return pixels;
  }

  std::optional<PointerReading> query_pointer() override {
    if (pointer_) return *std::exchange(pointer_, std::nullopt);
    return read_pointer(xcb_query_pointer(conn_.get(), root_));
  }

  std::optional<CursorImage> cursor_image() override {
    if (!xfixes_) return std::nullopt;
    xcb_connection_t* c = conn_.get();
    auto r = reply(xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
    if (!r) return std::nullopt;
    const std::uint32_t* px = xcb_xfixes_get_cursor_image_cursor_image(r.get());
    const int n = xcb_xfixes_get_cursor_image_cursor_image_length(r.get());
    return CursorImage{std::vector<std::uint32_t>(px, px + std::max(n, 0)), r->width, r->height,
                       r->xhot, r->yhot};
  }

 private:
  static base::Error lost_connection() { return base::Error("conexión con el servidor X perdida"); }

  base::Error grab_error(xcb_generic_error_t* error) const {
    if (!error) return lost_connection();
    base::Error e("error X " + std::to_string(error->error_code));
    std::free(error);
    return e;
  }

  std::optional<PointerReading> read_pointer(xcb_query_pointer_cookie_t cookie) {
    auto r = reply(xcb_query_pointer_reply(conn_.get(), cookie, nullptr));
    if (!r) return std::nullopt;
    return PointerReading{r->root_x, r->root_y, r->same_screen != 0};
  }

  base::Result<GrabbedPixels> grab_pixels() {
    xcb_connection_t* c = conn_.get();
    const auto x = static_cast<std::int16_t>(rect_.x), y = static_cast<std::int16_t>(rect_.y);
    const auto w = static_cast<std::uint16_t>(rect_.w), h = static_cast<std::uint16_t>(rect_.h);
    xcb_generic_error_t* error = nullptr;
    if (const std::shared_ptr<Segment> segment = shm_ ? free_segment() : nullptr) {
      const auto cookie =
          xcb_shm_get_image(c, root_, x, y, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment->id, 0);
      auto r = reply(xcb_shm_get_image_reply(c, cookie, &error));
      if (!r) return base::fail(grab_error(error));
      grabbed_at_ = cookie.sequence;
      return GrabbedPixels{.owner = segment, .bytes = segment->bytes()};
    }
    const auto cookie = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, x, y, w, h, ~0u);
    auto r = reply(xcb_get_image_reply(c, cookie, &error));
    if (!r) return base::fail(grab_error(error));
    grabbed_at_ = cookie.sequence;
    const std::uint8_t* data = xcb_get_image_data(r.get());
    const std::size_t n = static_cast<std::size_t>(xcb_get_image_data_length(r.get()));
    if (!copy_ || copy_.use_count() > 1) copy_ = std::make_shared<std::vector<std::uint8_t>>();
    copy_->assign(data, data + n);
    copy_->resize(std::size_t{rect_.w} * rect_.h * 4, 0);
    return GrabbedPixels{.owner = copy_, .bytes = *copy_};
  }

  // A segment no picture holds, made if there is none and there are not too many yet; none
  // when every one is held (the grab then goes through GetImage).
  std::shared_ptr<Segment> free_segment() {
    for (const auto& s : segments_) {
      if (s.use_count() == 1) return s;
    }
    if (segments_.size() < kMaxSegments && make_segment()) return segments_.back();
    return nullptr;
  }

  // True for an event the server sent before it took the last grab, whose picture therefore
  // holds the drawing it reports: a second grab would show nothing new. (The first such report
  // is the whole root's, sent when the damage object is made, before the first grab.) An event
  // carries the sequence number of the last request of ours the server had done.
  bool covered(const xcb_generic_event_t& ev) const {
    return grabbed_at_ && static_cast<std::int32_t>(ev.full_sequence - *grabbed_at_) < 0;
  }

  // True when an event was taken.
  bool drain(Wake& wake) {
    bool any = false;
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_.get())) {
      any = true;
      const std::uint8_t type = ev->response_type & 0x7f;
      if (damage_ext_ && type == damage_base_ + XCB_DAMAGE_NOTIFY) {
        const auto* d = reinterpret_cast<const xcb_damage_notify_event_t*>(ev);
        if (intersects(d->area, rect_) && !covered(*ev)) wake.damage = true;
      } else if (randr_ && (type == randr_base_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                            type == randr_base_ + XCB_RANDR_NOTIFY)) {
        wake.lost = "RandR";
      } else if (xfixes_ && type == xfixes_base_ + XCB_XFIXES_CURSOR_NOTIFY) {
        wake.shape_changed = true;
      }
      std::free(ev);
    }
    return any;
  }

  bool make_segment() {
    xcb_connection_t* c = conn_.get();
    const int id = shmget(IPC_PRIVATE, segment_size_, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return false;
    }
    auto segment = std::make_shared<Segment>();
    segment->address = address;
    segment->size = segment_size_;
    segment->id = xcb_generate_id(c);
    xcb_generic_error_t* error = xcb_request_check(c, xcb_shm_attach_checked(c, segment->id, id, 0));
    // Marked for removal at once: the segment goes when both sides have detached, also when
    // this process is killed.
    shmctl(id, IPC_RMID, nullptr);
    if (error) {
      std::free(error);
      return false;
    }
    segments_.push_back(std::move(segment));
    return true;
  }

  // The server lets go of every segment; pictures still held keep their mapping.
  void drop_segments() {
    for (const auto& s : segments_) xcb_shm_detach(conn_.get(), s->id);
    segments_.clear();
    segment_size_ = 0;
  }

  xutil::Connection conn_;
  xcb_window_t root_ = 0;
  bool shm_ = false, damage_ext_ = false, randr_ = false, randr15_ = false, xfixes_ = false;
  std::uint8_t damage_base_ = 0, randr_base_ = 0, xfixes_base_ = 0;
  bool selected_ = false;
  xcb_damage_damage_t damage_ = 0;
  ScreenRect rect_;
  std::vector<std::shared_ptr<Segment>> segments_;
  std::size_t segment_size_ = 0;  // of every segment: the watched rectangle's
  std::shared_ptr<std::vector<std::uint8_t>> copy_;  // GetImage's pixels
  std::optional<std::uint32_t> grabbed_at_;  // the sequence number of the last grab
  // The reading taken with the last grab, until query_pointer hands it over.
  std::optional<std::optional<PointerReading>> pointer_;
};

}  // namespace

base::Result<std::unique_ptr<Desktop>> connect_desktop() {
  auto conn = xutil::Connection::open();
  if (!conn) return base::fail(std::move(conn).error());
  // Pictures are handed on as four bytes a pixel; a root of another depth would need a
  // conversion nobody has asked for yet.
  const xcb_setup_t* setup = xcb_get_setup(conn->get());
  bool four_bytes = false;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
    if (it.data->depth == conn->screen()->root_depth) four_bytes = it.data->bits_per_pixel == 32;
  }
  if (!four_bytes || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
    return base::fail(base::Error("formato de pantalla no admitido"));
  }
  return std::unique_ptr<Desktop>(std::make_unique<XDesktop>(std::move(*conn)));
}

}  // namespace capture::x11
