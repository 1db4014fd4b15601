/*
 * Finds V4L2 capture devices and streams I420 pictures from one through libv4l2. All device access
 * goes through a System (node listing, by-id links, opening) and a Device, so that tests can
 * replace both. open_with lists the devices, matches the id, enumerates modes and lets choose_mode
 * pick one. It then sets YUV420 and maps and queues the buffers before starting the stream.
 * read_frame waits, dequeues one buffer, checks it, packs its planes into a TilePicture and
 * requeues the buffer, and the destructor stops the stream and unmaps.
 */
#include "screen-helper/call/camera_v4l2.h"

#include <fcntl.h>
#include <libv4l2.h>
#include <linux/videodev2.h>
#include <sys/mman.h>
#include <sys/select.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/log.h"

namespace call::camera_v4l2 {
namespace {

auto logger() { return base::log::get("vokra_screen::call::camera_mf"); }

// Builds the context with strerror's text for the given errno as its cause, which displays as in
// "VIDIOC_S_FMT: Invalid argument".
base::Error system_error(std::string context, int error) {
  return base::Error(std::move(context)).with_cause(base::Error(std::strerror(error)));
}

// An ioctl retried while a signal interrupts it.
int xioctl(Device& device, unsigned long request, void* arg) {
  int r;
  do {
    r = device.ioctl(request, arg);
  } while (r == -1 && errno == EINTR);
  return r;
}

class RealDevice : public Device {
 public:
  explicit RealDevice(int fd) : fd_(fd) {}
  // Owns the descriptor from v4l2_open and closes it through libv4l2.
  ~RealDevice() override { v4l2_close(fd_); }
  int ioctl(unsigned long request, void* arg) override { return v4l2_ioctl(fd_, request, arg); }
  void* mmap(std::size_t length, std::int64_t offset) override {
    return v4l2_mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, offset);
  }
  void munmap(void* address, std::size_t length) override { v4l2_munmap(address, length); }
  int wait_readable(std::chrono::milliseconds limit) override {
    if (fd_ >= FD_SETSIZE) {  // select() cannot watch it
      errno = EBADF;
      return -1;
    }
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd_, &set);
    // Splits milliseconds into seconds and microseconds: 1500 ms becomes 1 s and 500000 µs.
    timeval tv{static_cast<time_t>(limit.count() / 1000),
               static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    // select's result: 0 on timeout, 1 when readable, -1 with errno on failure.
    return ::select(fd_ + 1, &set, nullptr, nullptr, &tv);
  }

 private:
  int fd_;
};

// The number after "video", for ordering nodes; -1 for other names.
long node_number(const std::string& path) {
  const auto name = std::filesystem::path(path).filename().string();
  // Rejects names that don't start with "video" and the bare "video". "video12" gives 12, while
  // "video-none" fails the digit check below and gives -1.
  if (name.rfind("video", 0) != 0 || name.size() == 5) return -1;
  const std::string digits = name.substr(5);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return -1;
  return std::stol(digits);
}

}  // namespace

base::Result<Mode> choose_mode(const std::vector<Mode>& modes, std::uint32_t width,
                               std::uint32_t height, std::uint32_t fps) {
  if (modes.empty()) return base::fail(base::Error(kNoModes));
  const std::uint64_t min_w = std::max<std::uint32_t>(width, 640);
  const std::uint64_t min_h = std::max<std::uint32_t>(height, 360);
  auto area = [](const Mode& m) { return std::uint64_t{m.width} * m.height; };
  const Mode* best = nullptr;
  for (const auto& m : modes) {
    const bool eligible = m.den != 0 && m.width >= min_w && m.height >= min_h &&
                          m.num >= std::uint64_t{m.den} * fps * 9 / 10;
    // Strict < keeps the first of several eligible modes with equal area.
    if (eligible && (!best || area(m) < area(*best))) best = &m;
  }
  if (best) return *best;
  // With nothing eligible, the largest area wins, first on ties, even a mode with den 0.
  const Mode* largest = &modes.front();
  for (const auto& m : modes) {
    if (area(m) > area(*largest)) largest = &m;
  }
  return *largest;
}

System System::real() {
  System s;
  s.nodes = [] {
    std::vector<std::string> nodes;
    std::error_code ec;
    // Only /dev entries named video<N> are kept; if /dev cannot be read, ec ends the loop with no
    // nodes.
    for (const auto& entry : std::filesystem::directory_iterator("/dev", ec)) {
      if (node_number(entry.path().string()) >= 0) nodes.push_back(entry.path().string());
    }
    // Numeric order, so video2 comes before video10.
    std::sort(nodes.begin(), nodes.end(),
              [](const std::string& a, const std::string& b) { return node_number(a) < node_number(b); });
    return nodes;
  };
  s.by_id = [](const std::string& node) -> std::optional<std::string> {
    std::error_code ec;
    // The node and each by-id link are resolved to real paths, and a link whose target matches is
    // a candidate id.
    const auto target = std::filesystem::canonical(node, ec);
    if (ec) return std::nullopt;
    std::vector<std::string> links;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/v4l/by-id", ec)) {
      std::error_code e2;
      if (std::filesystem::canonical(entry.path(), e2) == target && !e2) links.push_back(entry.path().string());
    }
    if (links.empty()) return std::nullopt;
    // Sorting makes the same link win on every call when several point at one node.
    std::sort(links.begin(), links.end());
    return links.front();
  };
  s.open = [](const std::string& node) -> std::unique_ptr<Device> {
    // Non-blocking, so DQBUF reports EAGAIN instead of waiting.
    const int fd = v4l2_open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_unique<RealDevice>(fd);
  };
  return s;
}

std::vector<Node> enum_devices(const System& system) {
  std::vector<Node> out;
  for (const auto& path : system.nodes()) {
    auto device = system.open(path);
    if (!device) continue;
    v4l2_capability cap{};
    // Nodes that fail to open or to answer QUERYCAP are skipped without error.
    if (xioctl(*device, VIDIOC_QUERYCAP, &cap) == -1) continue;
    // With DEVICE_CAPS set, capabilities covers the whole device and device_caps this node, so the
    // node's own set decides.
    const std::uint32_t caps = cap.capabilities & V4L2_CAP_DEVICE_CAPS ? cap.device_caps : cap.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE)) continue;
    const auto card = reinterpret_cast<const char*>(cap.card);
    std::string name(card, strnlen(card, sizeof cap.card));
    // The id is the by-id link when one exists, else the node path, and an empty card name falls
    // back to that id.
    std::string id = system.by_id(path).value_or(path);
    if (name.empty()) name = id;
    out.push_back({path, {std::move(id), std::move(name)}});
  }
  return out;
}

std::vector<camera::CameraInfo> list() {
  std::vector<camera::CameraInfo> out;
  for (auto& node : enum_devices(System::real())) out.push_back(std::move(node.info));
  return out;
}

std::vector<Mode> modes(Device& device) {
  std::vector<Mode> out;
  auto rates = [&](std::uint32_t format, std::uint32_t w, std::uint32_t h) {
    std::vector<Mode> found;
    v4l2_frmivalenum iv{};
    iv.pixel_format = format;
    iv.width = w;
    iv.height = h;
    // Intervals are enumerated for one format and size until the driver refuses an index.
    for (iv.index = 0; xioctl(device, VIDIOC_ENUM_FRAMEINTERVALS, &iv) == 0; ++iv.index) {
      // An interval of n/d seconds is a rate of d/n.
      if (iv.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
        found.push_back({w, h, iv.discrete.denominator, iv.discrete.numerator});
      } else {
        found.push_back({w, h, iv.stepwise.min.denominator, iv.stepwise.min.numerator});
        found.push_back({w, h, iv.stepwise.max.denominator, iv.stepwise.max.numerator});
        // A non-discrete answer describes the whole range, so only its two ends are kept and the
        // enumeration stops.
        break;
      }
    }
    // A size with no listed intervals is assumed to run at 30/1.
    if (found.empty()) found.push_back({w, h, 30, 1});
    out.insert(out.end(), found.begin(), found.end());
  };
  v4l2_fmtdesc fmt{};
  fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  for (fmt.index = 0; xioctl(device, VIDIOC_ENUM_FMT, &fmt) == 0; ++fmt.index) {
    v4l2_frmsizeenum size{};
    size.pixel_format = fmt.pixelformat;
    for (size.index = 0; xioctl(device, VIDIOC_ENUM_FRAMESIZES, &size) == 0; ++size.index) {
      if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        rates(fmt.pixelformat, size.discrete.width, size.discrete.height);
      } else {
        // Likewise, only the two ends of a stepwise size range become modes.
        rates(fmt.pixelformat, size.stepwise.min_width, size.stepwise.min_height);
        rates(fmt.pixelformat, size.stepwise.max_width, size.stepwise.max_height);
        break;
      }
    }
  }
  return out;
}

V4l2Camera::~V4l2Camera() {
  // STREAMOFF is sent only after a successful STREAMON. Mapped buffers are released however far
  // open_with got.
  if (streaming_) {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    xioctl(*device_, VIDIOC_STREAMOFF, &type);
  }
  for (const auto& b : buffers_) device_->munmap(b.address, b.length);
}

base::Result<std::unique_ptr<V4l2Camera>> open_with(const System& system, const std::string& id,
                                                    std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t fps) {
  std::optional<std::string> path;
  // Matching against enum_devices means only listed capture nodes can be opened, whether by link
  // or by path.
  for (const auto& node : enum_devices(system)) {
    if (node.info.id == id) {
      path = node.path;
      break;
    }
  }
  if (!path) return base::fail(base::Error("no existe la cámara " + id));
  auto device = system.open(*path);
  // errno still holds the open's failure here.
  if (!device) return base::fail(system_error(*path, errno));
  auto mode = choose_mode(modes(*device), width, height, fps);
  if (!mode) return base::fail(std::move(mode).error());

  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  format.fmt.pix.width = mode->width;
  format.fmt.pix.height = mode->height;
  format.fmt.pix.pixelformat = V4L2_PIX_FMT_YUV420;
  format.fmt.pix.field = V4L2_FIELD_NONE;
  // The driver may adjust the size in format, and the values it writes back are the ones used
  // below.
  if (xioctl(*device, VIDIOC_S_FMT, &format) == -1) {
    return base::fail(base::Error("YUV420").with_cause(system_error("VIDIOC_S_FMT", errno)));
  }
  // A driver may answer with another pixel format instead of failing, and that is refused as well.
  if (format.fmt.pix.pixelformat != V4L2_PIX_FMT_YUV420) {
    return base::fail(base::Error("YUV420").with_cause(base::Error("formato no admitido")));
  }
  // The rate is a wish: a camera that cannot set it keeps its own.
  v4l2_streamparm parm{};
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  parm.parm.capture.timeperframe = {mode->den, mode->num};
  xioctl(*device, VIDIOC_S_PARM, &parm);

  auto camera = std::unique_ptr<V4l2Camera>(new V4l2Camera());
  camera->device_ = std::move(device);
  camera->width_ = format.fmt.pix.width;
  camera->height_ = format.fmt.pix.height;
  // A bytesperline below the width, such as 0, is replaced by the width.
  camera->bytes_per_line_ = std::max(format.fmt.pix.bytesperline, format.fmt.pix.width);
  camera->size_image_ = format.fmt.pix.sizeimage;
  Device& dev = *camera->device_;

  v4l2_requestbuffers request{};
  request.count = kBuffers;
  request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  request.memory = V4L2_MEMORY_MMAP;
  if (xioctl(dev, VIDIOC_REQBUFS, &request) == -1) return base::fail(system_error("VIDIOC_REQBUFS", errno));
  // The driver may grant fewer than kBuffers buffers, but zero is an error.
  if (request.count == 0) return base::fail(base::Error("VIDIOC_REQBUFS").with_cause(base::Error("sin búferes")));
  for (std::uint32_t i = 0; i < request.count; ++i) {
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    buffer.index = i;
    if (xioctl(dev, VIDIOC_QUERYBUF, &buffer) == -1) return base::fail(system_error("VIDIOC_QUERYBUF", errno));
    void* address = dev.mmap(buffer.length, buffer.m.offset);
    if (address == MAP_FAILED) return base::fail(system_error("mmap", errno));
    // Recorded before QBUF, so the destructor unmaps it even if QBUF then fails and the half-built
    // camera is dropped.
    camera->buffers_.push_back({address, buffer.length});
    if (xioctl(dev, VIDIOC_QBUF, &buffer) == -1) return base::fail(system_error("VIDIOC_QBUF", errno));
  }
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (xioctl(dev, VIDIOC_STREAMON, &type) == -1) return base::fail(system_error("VIDIOC_STREAMON", errno));
  camera->streaming_ = true;
  logger()->info("cámara V4L2 {}: {}×{} YUV420", id, camera->width_, camera->height_);
  return camera;
}

base::Result<std::unique_ptr<camera::CameraSource>> open(const std::string& id, std::uint32_t width,
                                                         std::uint32_t height, std::uint32_t fps) {
  auto camera = open_with(System::real(), id, width, height, fps);
  if (!camera) return base::fail(std::move(camera).error());
  return std::unique_ptr<camera::CameraSource>(std::move(*camera));
}

base::Result<std::optional<yuv::TilePicture>> V4l2Camera::read_frame(std::chrono::milliseconds limit) {
  return camera_v4l2::read_frame(*this, limit);
}

base::Result<std::optional<yuv::TilePicture>> read_frame(V4l2Camera& cam, std::chrono::milliseconds limit) {
  Device& dev = *cam.device_;
  const int ready = dev.wait_readable(limit);
  // A timeout, or a signal during the wait, is an empty read and not an error.
  if (ready == 0 || (ready == -1 && errno == EINTR)) return std::optional<yuv::TilePicture>();
  if (ready == -1) return base::fail(system_error("select", errno));

  v4l2_buffer buffer{};
  buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  buffer.memory = V4L2_MEMORY_MMAP;
  if (xioctl(dev, VIDIOC_DQBUF, &buffer) == -1) {
    // On the non-blocking descriptor, EAGAIN means no buffer was ready after all.
    if (errno == EAGAIN) return std::optional<yuv::TilePicture>();
    return base::fail(base::Error(kStopped).with_cause(base::Error(std::strerror(errno))));
  }
  // Whatever happens to this picture, its buffer goes back to the driver.
  struct Requeue {
    Device& dev;
    v4l2_buffer& buffer;
    // Runs on every return below, failures included, so no buffer drops out of the queue; a failed
    // QBUF is ignored.
    ~Requeue() { xioctl(dev, VIDIOC_QBUF, &buffer); }
  } requeue{dev, buffer};
  // An empty buffer flagged as last marks the end of the stream.
  if (buffer.flags & V4L2_BUF_FLAG_LAST && buffer.bytesused == 0) {
    return base::fail(base::Error(kStopped));
  }
  if (buffer.index >= cam.buffers_.size()) return base::fail(base::Error(kIncomplete));
  // A buffer the driver flagged as corrupt is skipped as an empty read, and it is still requeued.
  if (buffer.flags & V4L2_BUF_FLAG_ERROR) return std::optional<yuv::TilePicture>();
  if (buffer.bytesused != 0 && buffer.bytesused != cam.size_image_) {
    // The camera may have changed its size: take what it reports now.
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(dev, VIDIOC_G_FMT, &format) == 0 && format.fmt.pix.pixelformat == V4L2_PIX_FMT_YUV420) {
      cam.width_ = format.fmt.pix.width;
      cam.height_ = format.fmt.pix.height;
      cam.bytes_per_line_ = std::max(format.fmt.pix.bytesperline, format.fmt.pix.width);
      cam.size_image_ = format.fmt.pix.sizeimage;
    }
  }
  const auto& mapped = cam.buffers_[buffer.index];
  // bytesused 0 counts as the whole mapping, and the count is capped at the mapping's length.
  const std::size_t filled = std::min<std::size_t>(buffer.bytesused ? buffer.bytesused : mapped.length, mapped.length);
  // Chroma stride is half the luma stride, with (height + 1) / 2 chroma rows. At stride 640 and
  // height 480, the planes of 307200 and 2 × 76800 bytes need 460800.
  const std::size_t stride = cam.bytes_per_line_, chroma_stride = stride / 2;
  const std::size_t y_size = stride * cam.height_;
  const std::size_t chroma_size = chroma_stride * ((cam.height_ + 1) / 2);
  // A buffer holding fewer bytes than the three planes need is an incomplete picture.
  if (y_size + 2 * chroma_size > filled) return base::fail(base::Error(kIncomplete));
  const auto* bytes = static_cast<const std::uint8_t*>(mapped.address);
  // The Y, U and V planes lie back to back in the mapped buffer at the strides above.
  auto picture = yuv::pack_i420({bytes, y_size}, {bytes + y_size, chroma_size},
                                {bytes + y_size + chroma_size, chroma_size}, static_cast<std::uint32_t>(stride),
                                static_cast<std::uint32_t>(chroma_stride),
                                static_cast<std::uint32_t>(chroma_stride), cam.width_, cam.height_);
  if (!picture) return base::fail(std::move(picture).error());
  return std::optional(std::move(*picture));
}

}  // namespace call::camera_v4l2
