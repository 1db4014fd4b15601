// The system's cameras through Video4Linux2. libv4l2 stands between us and the driver: it
// converts the cameras' own formats (YUYV, MJPEG, ...) to I420, so every camera is asked for
// YUV420 at the mode chosen among what it offers natively. Pictures come by mmap streaming
// (4 buffers); read_frame waits for one at most its limit, so that the camera thread stays
// responsive to its commands. All device access goes through Device, which tests replace.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "screen-helper/call/camera.h"

namespace call::camera_v4l2 {

inline constexpr const char* kStopped = "la cámara se ha parado";
inline constexpr const char* kIncomplete = "imagen de cámara incompleta";
inline constexpr const char* kNoModes = "la cámara no tiene modos de vídeo";
inline constexpr std::uint32_t kBuffers = 4;

// One capture mode: a size and a frame rate of num/den pictures per second.
struct Mode {
  std::uint32_t width = 0, height = 0;
  std::uint32_t num = 30, den = 1;
  bool operator==(const Mode&) const = default;
};

// Among the modes at least max(width, 640) × max(height, 360) and at least nine tenths of `fps`,
// the smallest (the first of equal ones); else the largest of all; none: kNoModes.
base::Result<Mode> choose_mode(const std::vector<Mode>& modes, std::uint32_t width,
                               std::uint32_t height, std::uint32_t fps);

// An open device node. ioctl and mmap answer as the system calls do (-1 or MAP_FAILED with
// errno set); wait_readable is select(): 1 ready, 0 at the limit, -1 on an error.
class Device {
 public:
  virtual ~Device() = default;  // closes the node
  virtual int ioctl(unsigned long request, void* arg) = 0;
  virtual void* mmap(std::size_t length, std::int64_t offset) = 0;
  virtual void munmap(void* address, std::size_t length) = 0;
  virtual int wait_readable(std::chrono::milliseconds limit) = 0;
};

// Where the device nodes are; tests put their own.
struct System {
  // /dev/video* in node number order.
  std::function<std::vector<std::string>()> nodes;
  // The /dev/v4l/by-id/ link that resolves to `node`, if any.
  std::function<std::optional<std::string>(const std::string& node)> by_id;
  // Null (errno set) when the node cannot be opened.
  std::function<std::unique_ptr<Device>(const std::string& node)> open;

  static System real();
};

struct Node {
  std::string path;
  camera::CameraInfo info;
};

// The capture devices, by node number; a node that cannot be opened or queried is skipped.
std::vector<Node> enum_devices(const System& system);
std::vector<camera::CameraInfo> list();

// Every format × size × rate the device offers (ENUM_FMT, ENUM_FRAMESIZES, ENUM_FRAMEINTERVALS).
std::vector<Mode> modes(Device& device);

// An open camera streaming YUV420 at the chosen mode.
class V4l2Camera : public camera::CameraSource {
 public:
  ~V4l2Camera() override;
  base::Result<std::optional<yuv::TilePicture>> read_frame(std::chrono::milliseconds limit) override;

 private:
  friend base::Result<std::unique_ptr<V4l2Camera>> open_with(const System&, const std::string&,
                                                             std::uint32_t, std::uint32_t,
                                                             std::uint32_t);
  friend base::Result<std::optional<yuv::TilePicture>> read_frame(V4l2Camera&,
                                                                  std::chrono::milliseconds);
  struct Buffer {
    void* address = nullptr;
    std::size_t length = 0;
  };
  std::unique_ptr<Device> device_;
  std::vector<Buffer> buffers_;
  bool streaming_ = false;
  std::uint32_t width_ = 0, height_ = 0, bytes_per_line_ = 0, size_image_ = 0;
};

base::Result<std::unique_ptr<V4l2Camera>> open_with(const System& system, const std::string& id,
                                                    std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t fps);
// Opens the camera whose id is `id` ("no existe la cámara " + id when none has it).
base::Result<std::unique_ptr<camera::CameraSource>> open(const std::string& id, std::uint32_t width,
                                                         std::uint32_t height, std::uint32_t fps);
// read_frame of a V4L2 camera.
base::Result<std::optional<yuv::TilePicture>> read_frame(V4l2Camera& camera,
                                                         std::chrono::milliseconds limit);

}  // namespace call::camera_v4l2
