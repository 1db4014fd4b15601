// Choosing and opening cameras: the mode rule, the ids, a V4L2 camera through a device of the
// test's own (formats, sizes, rates, buffers and their failures), and the test camera's rhythm
// and picture.
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <optional>

#include "screen-helper/call/camera.h"
#include "screen-helper/call/camera_v4l2.h"

namespace call::camera_test {
namespace {

using namespace std::chrono_literals;
using camera_v4l2::Mode;

// Each case names the rule it checks. For "27/1", the bar is 1 × 30 × 9 / 10 = 27, so 27/1
// qualifies and wins as the smaller area, while 26/1 fails and the 1920×1080 mode is taken.
TEST(ChooseModeTest, TheRule) {
  const struct {
    const char* name;
    std::vector<Mode> modes;
    std::uint32_t w, h, fps;
    Mode chosen;
  } cases[] = {
      {"smallest eligible", {{640, 480}, {1280, 720}, {1920, 1080}}, 1280, 720, 30, {1280, 720}},
      {"none eligible: largest", {{640, 360}, {320, 240}}, 1280, 720, 30, {640, 360}},
      {"27/1 is nine tenths of 30", {{1920, 1080, 30, 1}, {1280, 720, 27, 1}}, 1280, 720, 30, {1280, 720, 27, 1}},
      {"26/1 is not", {{1920, 1080, 30, 1}, {1280, 720, 26, 1}}, 1280, 720, 30, {1920, 1080, 30, 1}},
      {"at least 640×360", {{320, 240}, {640, 360}, {1280, 720}}, 320, 240, 30, {640, 360}},
      {"first of equal areas", {{1280, 720, 60, 1}, {1280, 720, 30, 1}}, 640, 360, 30, {1280, 720, 60, 1}},
      {"a rate of den 0 only as fallback", {{1280, 720, 30, 0}, {320, 240}}, 640, 360, 30, {1280, 720, 30, 0}},
  };
  for (const auto& c : cases) {
    auto m = camera_v4l2::choose_mode(c.modes, c.w, c.h, c.fps);
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(*m, c.chosen) << c.name;
  }
  // An empty list is the only way choose_mode fails.
  auto none = camera_v4l2::choose_mode({}, 640, 360, 30);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "la cámara no tiene modos de vídeo");
}

// A camera as the kernel and libv4l2 show it: YUYV natively, YUV420 on request.
struct FakeCamera {
  // Discrete sizes that ENUM_FRAMESIZES reports, one per index.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes = {{640, 480}};
  // Report a single stepwise range instead of the discrete sizes.
  bool stepwise = false;
  // Make S_FMT fail with EINVAL, as a driver without YUV420 would.
  bool refuse_yuv420 = false;
  // When nonzero, DQBUF fails with this errno before anything else.
  int dqbuf_errno = 0;
  std::size_t short_by = 0;  // bytes missing from each filled buffer
  std::optional<std::pair<std::uint32_t, std::uint32_t>> resize_to;  // after the first picture
};

// Answers the ioctls that enum_devices, modes, open_with and read_frame issue. It keeps the
// negotiated size, four in-memory buffers and a FIFO of queued indices.
class FakeDevice : public camera_v4l2::Device {
 public:
  explicit FakeDevice(FakeCamera camera) : cam_(camera) {}

  int ioctl(unsigned long request, void* arg) override {
    switch (request) {
      // capabilities includes DEVICE_CAPS, so enum_devices judges the node by device_caps, which
      // lists video capture here.
      case VIDIOC_QUERYCAP: {
        auto* cap = static_cast<v4l2_capability*>(arg);
        std::strcpy(reinterpret_cast<char*>(cap->card), "Cámara falsa");
        cap->capabilities = V4L2_CAP_DEVICE_CAPS | V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE;
        cap->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
        return 0;
      }
      case VIDIOC_ENUM_FMT: {
        auto* f = static_cast<v4l2_fmtdesc*>(arg);
        // Only YUYV is enumerated, yet S_FMT below answers YUV420, imitating libv4l2's conversion.
        if (f->index > 0) return fail(EINVAL);
        f->pixelformat = V4L2_PIX_FMT_YUYV;
        return 0;
      }
      case VIDIOC_ENUM_FRAMESIZES: {
        auto* s = static_cast<v4l2_frmsizeenum*>(arg);
        if (cam_.stepwise) {
          if (s->index > 0) return fail(EINVAL);
          s->type = V4L2_FRMSIZE_TYPE_STEPWISE;
          s->stepwise = {160, 1920, 16, 120, 1080, 8};
          return 0;
        }
        if (s->index >= cam_.sizes.size()) return fail(EINVAL);
        s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        s->discrete = {cam_.sizes[s->index].first, cam_.sizes[s->index].second};
        return 0;
      }
      case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto* i = static_cast<v4l2_frmivalenum*>(arg);
        if (i->index > 0) return fail(EINVAL);
        i->type = V4L2_FRMIVAL_TYPE_DISCRETE;
        // A 1/30 s interval for every size, which modes() turns into 30/1 fps.
        i->discrete = {1, 30};
        return 0;
      }
      case VIDIOC_S_FMT: {
        auto* f = static_cast<v4l2_format*>(arg);
        if (cam_.refuse_yuv420) return fail(EINVAL);
        // The requested size is taken as it stands, odd sizes included, and then reported back as
        // G_FMT would.
        width_ = f->fmt.pix.width;
        height_ = f->fmt.pix.height;
        [[fallthrough]];
      }
      case VIDIOC_G_FMT: {
        auto* f = static_cast<v4l2_format*>(arg);
        f->fmt.pix.width = width_;
        f->fmt.pix.height = height_;
        f->fmt.pix.pixelformat = V4L2_PIX_FMT_YUV420;
        // bytesperline equals the width, so the chroma stride that read_frame derives is width /
        // 2.
        f->fmt.pix.bytesperline = width_;
        f->fmt.pix.sizeimage = image_size();
        return 0;
      }
      case VIDIOC_S_PARM:
        // Rate setting is unsupported, and open_with must carry on regardless.
        return fail(ENOTTY);
      case VIDIOC_REQBUFS:
        // Four buffers are granted whatever count was asked for.
        static_cast<v4l2_requestbuffers*>(arg)->count = 4;
        buffers_.assign(4, std::vector<std::uint8_t>(image_size()));
        return 0;
      case VIDIOC_QUERYBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        b->length = image_size();
        // Offsets are spaced 0x100000 apart so that mmap can turn an offset back into its buffer
        // index.
        b->m.offset = b->index * 0x100000;
        return 0;
      }
      case VIDIOC_QBUF:
        queued_.push_back(static_cast<v4l2_buffer*>(arg)->index);
        return 0;
      case VIDIOC_DQBUF: {
        if (cam_.dqbuf_errno) return fail(cam_.dqbuf_errno);
        if (queued_.empty()) return fail(EAGAIN);
        auto* b = static_cast<v4l2_buffer*>(arg);
        b->index = queued_.front();
        queued_.pop_front();
        // The size changes during the second dequeue, so the second buffer's bytesused no longer
        // matches the size_image recorded at open.
        if (dequeued_++ == 1 && cam_.resize_to) {
          width_ = cam_.resize_to->first;
          height_ = cam_.resize_to->second;
        }
        auto& bytes = buffers_[b->index];
        std::fill(bytes.begin(), bytes.end(), 77);
        // bytesused follows the current size, so after a resize it is smaller than the buffer's
        // length; short_by takes bytes off every picture.
        b->bytesused = image_size() - static_cast<std::uint32_t>(cam_.short_by);
        return 0;
      }
      case VIDIOC_STREAMON:
      case VIDIOC_STREAMOFF:
        return 0;
      default:
        return fail(ENOTTY);
    }
  }
  void* mmap(std::size_t, std::int64_t offset) override {
    // at() throws for an offset that maps to no requested buffer.
    return buffers_.at(static_cast<std::size_t>(offset / 0x100000)).data();
  }
  void munmap(void*, std::size_t) override {}
  // Always ready, so read_frame goes straight to DQBUF.
  int wait_readable(std::chrono::milliseconds) override { return 1; }

 private:
  // Sets errno and returns -1, the way a failing ioctl reports.
  static int fail(int e) {
    errno = e;
    return -1;
  }
  std::uint32_t image_size() const {
    // I420 size with chroma rows rounded up: 640×480 gives 307200 + 2 × 320 × 240 = 460800.
    return width_ * height_ + 2 * (width_ / 2) * ((height_ + 1) / 2);
  }
  FakeCamera cam_;
  std::uint32_t width_ = 0, height_ = 0;
  std::vector<std::vector<std::uint8_t>> buffers_;
  std::deque<std::uint32_t> queued_;
  int dequeued_ = 0;
};

// /dev/video0 is the camera, /dev/video1 its metadata node, /dev/video2 cannot be opened.
camera_v4l2::System fake_system(FakeCamera camera) {
  camera_v4l2::System s;
  s.nodes = [] { return std::vector<std::string>{"/dev/video0", "/dev/video1", "/dev/video2"}; };
  s.by_id = [](const std::string& node) -> std::optional<std::string> {
    if (node == "/dev/video0") return "/dev/v4l/by-id/usb-Falsa-video-index0";
    return std::nullopt;
  };
  // Each opened node gets its own FakeDevice built from the same FakeCamera settings.
  s.open = [camera](const std::string& node) -> std::unique_ptr<camera_v4l2::Device> {
    if (node == "/dev/video2") {
      errno = EACCES;
      return nullptr;
    }
    if (node == "/dev/video1") {
      struct Meta : FakeDevice {
        using FakeDevice::FakeDevice;
        int ioctl(unsigned long request, void* arg) override {
          int r = FakeDevice::ioctl(request, arg);
          // Same answers as the camera, except that device_caps names only metadata capture, so
          // enum_devices must drop this node.
          if (request == VIDIOC_QUERYCAP) static_cast<v4l2_capability*>(arg)->device_caps = V4L2_CAP_META_CAPTURE;
          return r;
        }
      };
      return std::make_unique<Meta>(camera);
    }
    return std::make_unique<FakeDevice>(camera);
  };
  return s;
}

// The by-id link of /dev/video0, and therefore the camera's id.
const std::string kId = "/dev/v4l/by-id/usb-Falsa-video-index0";

// Only video0 survives: video1 is metadata only and video2 fails to open. Its id is the link and
// its name the card string.
TEST(V4l2CameraTest, ListsCaptureNodesByTheirLinks) {
  auto nodes = camera_v4l2::enum_devices(fake_system({}));
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].path, "/dev/video0");
  EXPECT_EQ(nodes[0].info, (camera::CameraInfo{kId, "Cámara falsa"}));
}

TEST(V4l2CameraTest, ModesOfDiscreteAndStepwiseSizes) {
  FakeDevice discrete({{{640, 480}, {1280, 720}}});
  EXPECT_EQ(camera_v4l2::modes(discrete), (std::vector<Mode>{{640, 480, 30, 1}, {1280, 720, 30, 1}}));
  FakeCamera steps;
  steps.stepwise = true;
  FakeDevice stepwise(steps);
  // A stepwise range yields only its minimum and maximum sizes, each at the fake's single 1/30 s
  // interval.
  EXPECT_EQ(camera_v4l2::modes(stepwise), (std::vector<Mode>{{160, 120, 30, 1}, {1920, 1080, 30, 1}}));
}

base::Result<std::optional<yuv::TilePicture>> first_read(FakeCamera camera) {
  // Asking 640×360 at 30 fps picks 640×480, the only mode and an eligible one.
  auto cam = camera_v4l2::open_with(fake_system(camera), kId, 640, 360, 30);
  if (!cam) return base::fail(std::move(cam).error());
  return (*cam)->read_frame(200ms);
}

TEST(V4l2CameraTest, PicturesAndTheirFailures) {
  auto picture = first_read({});
  ASSERT_TRUE(picture) << picture.error().display();
  ASSERT_TRUE(*picture);
  EXPECT_EQ((*picture)->width, 640u);
  EXPECT_EQ((*picture)->height, 480u);
  // Every byte is the fake's fill value 77, and 640 × 480 × 3 / 2 is one full I420 picture.
  EXPECT_EQ((*picture)->bytes, std::vector<std::uint8_t>(640 * 480 * 3 / 2, 77));

  FakeCamera odd;
  // The device keeps 641×481, with stride 641 and chroma stride 320. The planes fit its sizeimage
  // exactly, yet the picture comes out 640×480.
  odd.sizes = {{641, 481}};
  auto even = first_read(odd);
  ASSERT_TRUE(even && *even);
  EXPECT_EQ((*even)->width, 640u);
  EXPECT_EQ((*even)->height, 480u);

  // A camera that changes its size mid-stream: the size it reports then is taken.
  FakeCamera shrinking;
  shrinking.resize_to = {{320, 240}};
  auto cam = camera_v4l2::open_with(fake_system(shrinking), kId, 640, 360, 30);
  ASSERT_TRUE(cam);
  // The first read is at 640×480, and the second sees the resize made during its own dequeue.
  auto before = (*cam)->read_frame(200ms);
  auto after = (*cam)->read_frame(200ms);
  ASSERT_TRUE(before && *before && after && *after);
  EXPECT_EQ((*before)->width, 640u);
  EXPECT_EQ((*after)->width, 320u);
  EXPECT_EQ((*after)->height, 240u);

  const struct {
    const char* name;
    FakeCamera camera;
    std::string error;
  } failures[] = {
      {"stopped", {{{640, 480}}, false, false, ENODEV, 0, {}}, "la cámara se ha parado: No such device"},
      {"short", {{{640, 480}}, false, false, 0, 1, {}}, "imagen de cámara incompleta"},
      {"no YUV420", {{{640, 480}}, false, true, 0, 0, {}}, "YUV420: VIDIOC_S_FMT: Invalid argument"},
  };
  for (const auto& f : failures) {
    auto r = first_read(f.camera);
    ASSERT_FALSE(r) << f.name;
    EXPECT_EQ(r.error().display(), f.error) << f.name;
  }
  // An id that no listed node carries fails before any device is opened.
  auto absent = camera_v4l2::open_with(fake_system({}), "/dev/video9", 640, 360, 30);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().display(), "no existe la cámara /dev/video9");
}

// What the kernel offers here: no capture node, so libv4l2 meets a node that is no camera and
// one that does not exist.
TEST(V4l2CameraTest, RealNodesThatAreNoCameras) {
  auto system = camera_v4l2::System::real();
  // libv4l2 itself refuses a node that answers no capability query.
  EXPECT_EQ(system.open("/dev/null"), nullptr);
  EXPECT_EQ(system.open("/dev/video-none"), nullptr);
  system.nodes = [] { return std::vector<std::string>{"/dev/null", "/dev/video-none"}; };
  EXPECT_TRUE(camera_v4l2::enum_devices(system).empty());
  // /dev/null is not among the listed nodes, so open_with reports it as an unknown camera.
  auto cam = camera_v4l2::open_with(system, "/dev/null", 640, 360, 30);
  ASSERT_FALSE(cam);
  EXPECT_EQ(cam.error().display(), "no existe la cámara /dev/null");
  EXPECT_EQ(system.by_id("/dev/null"), std::nullopt);
}

TEST(CameraOpenTest, Ids) {
  // Test mode, or the id "fake", always opens the test camera, even when a device path is given as
  // the id.
  for (auto [id, fake] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::nullopt, true}, {"/dev/video0", true}, {"fake", false}}) {
    auto cam = camera::open(id, fake, 640, 360, 30);
    ASSERT_TRUE(cam);
    EXPECT_EQ(cam->id, "fake");
  }
  // The machines this runs on have no camera.
  if (!camera_v4l2::list().empty()) GTEST_SKIP() << "a camera is attached";
  // Without a camera, each way of asking for the default fails with the same error.
  for (std::optional<std::string> id : {std::optional<std::string>(), std::optional<std::string>(""),
                                        std::optional<std::string>("default")}) {
    auto cam = camera::open(id, false, 640, 360, 30);
    ASSERT_FALSE(cam);
    EXPECT_EQ(cam.error().display(), "no hay cámara");
  }
  auto absent = camera::open("/dev/video9", false, 640, 360, 30);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().display(), "no existe la cámara /dev/video9");
  // Test-mode listing shows exactly the test camera under kFakeId and kFakeName.
  EXPECT_EQ(camera::list(true), (std::vector<camera::CameraInfo>{{"fake", "Cámara de prueba"}}));
}

// The test camera on a clock of the test's: sleeping moves it on.
struct FakeClock {
  // Sleeping advances this time and counts the sleep, and the wall clock stays at 0, so reads
  // never really wait.
  std::chrono::steady_clock::time_point now{};
  int sleeps = 0;
  camera::TestClock clock() {
    return {[this] { return now; },
            [this](std::chrono::microseconds d) {
              now += d;
              ++sleeps;
            },
            [] { return std::uint64_t{0}; }};
  }
};

TEST(TestCameraTest, RhythmAndSize) {
  FakeClock c;
  // At 1 fps the interval is one second, and the 16×16 request is raised to the 64×36 minimum.
  camera::TestCamera slow(16, 16, 1, c.clock());
  auto first = slow.read_frame(200ms);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->width, 64u);
  EXPECT_EQ((*first)->height, 36u);
  int empty = 0;
  for (;;) {
    auto r = slow.read_frame(200ms);
    ASSERT_TRUE(r);
    if (*r) break;
    ++empty;
  }
  // From time 0 with a 1 s interval and a 200 ms limit, the reads at 0, 200, 400 and 600 ms come
  // back empty. The fifth sleeps the remaining 200 ms and delivers.
  EXPECT_EQ(empty, 4);

  // Ten seconds late: the late picture, then at most two more without a pause.
  c.now += 10s;
  // After the late read, due is now − 1 s, then now, then now + 1 s, so exactly two more reads
  // pass without sleeping.
  int burst = 0;
  const int sleeps = c.sleeps;
  ASSERT_TRUE(slow.read_frame(200ms).value());
  // Counts the pictures delivered until the first read that has to sleep, with 10 as a guard
  // against looping forever.
  while (c.sleeps == sleeps && burst < 10) {
    auto r = slow.read_frame(200ms);
    if (c.sleeps != sleeps) break;
    ASSERT_TRUE(r && *r);
    ++burst;
  }
  EXPECT_LE(burst, 2);
}

TEST(TestPatternTest, ValuesAt640x360AndTimeZero) {
  // Samples the three planes: U starts after 640 × 360 luma bytes and V after a further 320 × 180.
  const auto p = yuv::test_pattern(640, 360, 0);
  ASSERT_EQ(p.width, 640u);
  ASSERT_EQ(p.height, 360u);
  const std::uint8_t* y = p.bytes.data();
  const std::uint8_t* u = y + 640 * 360;
  const std::uint8_t* v = u + 320 * 180;
  EXPECT_EQ(y[300 * 640 + 600], 168);
  EXPECT_EQ(u[150 * 320 + 10], 135);
  EXPECT_EQ(v[100 * 320 + 300], 148);
  EXPECT_EQ(y[208 * 640 + 512], 200);
  EXPECT_EQ(u[104 * 320 + 256], 80);
  EXPECT_EQ(v[104 * 320 + 256], 190);
  EXPECT_EQ(y[0], 16);
  // The strip is dark at time 0, and the clock reads 00:00:00.000: the glyph "0" row 0 is
  // 0e, lit in its columns 1..3 (P = 6, C = 10: the first glyph at x 10, y 40).
  for (int k = 0; k < 48; ++k) EXPECT_EQ(y[15 * 640 + (k + 1) * 10 + 5], 16) << k;
  EXPECT_EQ(y[40 * 640 + 10], 16);
  EXPECT_EQ(y[40 * 640 + 10 + 6], 235);
  EXPECT_EQ(y[40 * 640 + 10 + 4 * 6], 16);
  // ":" (third character) lights its rows 1, 2 in columns 1, 2, and "." (ninth) rows 5, 6.
  EXPECT_EQ(y[(40 + 6) * 640 + 10 + 2 * 36 + 6], 235);
  EXPECT_EQ(y[40 * 640 + 10 + 2 * 36 + 6], 16);
  EXPECT_EQ(y[(40 + 5 * 6) * 640 + 10 + 8 * 36 + 6], 235);
  // A time with bit 0 of the milliseconds set lights the last cell.
  const auto q = yuv::test_pattern(640, 360, 1000);
  EXPECT_EQ(q.bytes[15 * 640 + 48 * 10 + 5], 235);
  EXPECT_EQ(q.bytes[15 * 640 + 47 * 10 + 5], 16);
}

}  // namespace
}  // namespace call::camera_test
