/*
 * Chooses and opens the call's camera. Test mode, or the id "fake", yields a TestCamera paced by
 * the process clocks. Any other request goes to the V4L2 layer, where an absent, empty or
 * "default" id takes the first listed device. Each test-camera read passes through test_picture,
 * which sleeps toward the due time within the caller's limit and then moves the due time on.
 */
#include "screen-helper/call/camera.h"

#include <algorithm>
#include <thread>

#include "screen-helper/call/camera_v4l2.h"
#include "screen-helper/pipe/clock.h"

namespace call::camera {

std::vector<CameraInfo> list(bool fake) {
  if (fake) return {{kFakeId, kFakeName}};
  return camera_v4l2::list();
}

base::Result<Camera> open(std::optional<std::string_view> id, bool fake, std::uint32_t width,
                          std::uint32_t height, std::uint32_t fps) {
  if (fake || id == kFakeId) {
    return Camera{std::make_unique<TestCamera>(width, height, fps), kFakeId};
  }
  std::string chosen;
  if (!id || id->empty() || *id == "default") {
    const auto cameras = camera_v4l2::list();
    if (cameras.empty()) return base::fail(base::Error("no hay cámara"));
    chosen = cameras.front().id;
  } else {
    chosen = std::string(*id);
  }
  // Failures from the V4L2 open, such as an id that no listed node has, are passed up unchanged.
  auto source = camera_v4l2::open(chosen, width, height, fps);
  if (!source) return base::fail(std::move(source).error());
  return Camera{std::move(*source), chosen};
}

TestClock TestClock::process() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](std::chrono::microseconds d) { std::this_thread::sleep_for(d); },
          [] { return helper_pipe::now_us(); }};
}

TestCamera::TestCamera(std::uint32_t width, std::uint32_t height, std::uint32_t fps, TestClock clock)
    : width_(width),
      height_(height),
      interval_(1'000'000 / std::max<std::uint32_t>(fps, 1)),
      clock_(std::move(clock)),
      due_(clock_.mono_now()) {}

base::Result<std::optional<yuv::TilePicture>> TestCamera::read_frame(std::chrono::milliseconds limit) {
  return test_picture(*this, limit);
}

base::Result<std::optional<yuv::TilePicture>> test_picture(TestCamera& cam,
                                                           std::chrono::milliseconds limit) {
  auto now = cam.clock_.mono_now();
  // At 1 fps with a 200 ms limit, a picture due 1 s ahead costs four empty reads, each sleeping
  // 200 ms, before the fifth sleeps the last 200 ms and delivers.
  if (now < cam.due_) {
    const auto ahead = std::chrono::duration_cast<std::chrono::microseconds>(cam.due_ - now);
    if (ahead > limit) {
      cam.clock_.sleep(limit);
      return std::optional<yuv::TilePicture>();
    }
    cam.clock_.sleep(ahead);
    now = cam.clock_.mono_now();
  }
  // A late caller catches up by at most one interval instead of bursting through the backlog.
  cam.due_ = std::max(cam.due_ + cam.interval_, now - cam.interval_);
  return std::optional(yuv::test_pattern(cam.width_, cam.height_, cam.clock_.wall_now_us()));
}

}  // namespace call::camera
