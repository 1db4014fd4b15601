// The call's cameras: which ones exist, opening one by id, and the built-in test camera that
// draws a moving picture stamped with its capture time (the strip and the clock), so that tests
// can tell a picture's age from the picture alone. Every camera delivers packed I420
// `TilePicture`s. Opening and reading happen on the camera thread; list() on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "screen-helper/call/yuv.h"

namespace call::camera {

inline constexpr const char* kFakeId = "fake";
inline constexpr const char* kFakeName = "Cámara de prueba";

struct CameraInfo {
  std::string id;
  std::string name;
  bool operator==(const CameraInfo&) const = default;
};

// A source of pictures. read_frame waits at most about `limit` for one: nothing when none came.
class CameraSource {
 public:
  virtual ~CameraSource() = default;
  virtual base::Result<std::optional<yuv::TilePicture>> read_frame(std::chrono::milliseconds limit) = 0;
};

// An open camera and the id it was opened with ("fake" for the test camera). Dropping it closes
// the device.
struct Camera {
  std::unique_ptr<CameraSource> source;
  std::string id;
};

// In test mode exactly the test camera; otherwise the system's capture devices.
std::vector<CameraInfo> list(bool fake);

// Test mode or the id "fake": the test camera. An absent, empty or "default" id: the first
// listed camera ("no hay cámara" when there is none). Any other id as it stands.
base::Result<Camera> open(std::optional<std::string_view> id, bool fake, std::uint32_t width,
                          std::uint32_t height, std::uint32_t fps);

// The clocks the test camera paces itself by; tests replace them.
struct TestClock {
  std::function<std::chrono::steady_clock::time_point()> mono_now;
  std::function<void(std::chrono::microseconds)> sleep;
  std::function<std::uint64_t()> wall_now_us;

  static TestClock process();
};

// Pictures at `fps` (0 counts as 1) of max(width, 64) × max(height, 36), rounded down to even.
// A caller that comes late gets at most about two pictures at once, then the regular rhythm.
class TestCamera : public CameraSource {
 public:
  TestCamera(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
             TestClock clock = TestClock::process());
  base::Result<std::optional<yuv::TilePicture>> read_frame(std::chrono::milliseconds limit) override;

 private:
  friend base::Result<std::optional<yuv::TilePicture>> test_picture(TestCamera&,
                                                                    std::chrono::milliseconds);
  std::uint32_t width_, height_;
  std::chrono::microseconds interval_;
  TestClock clock_;
  std::chrono::steady_clock::time_point due_;
};

// read_frame of the test camera.
base::Result<std::optional<yuv::TilePicture>> test_picture(TestCamera& camera,
                                                           std::chrono::milliseconds limit);

}  // namespace call::camera
