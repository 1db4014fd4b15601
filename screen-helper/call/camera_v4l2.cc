#include "screen-helper/call/camera_v4l2.h"

namespace call::camera_v4l2 {

std::vector<camera::CameraInfo> list() { return {}; }

base::Result<std::unique_ptr<camera::CameraSource>> open(const std::string& id, std::uint32_t,
                                                         std::uint32_t, std::uint32_t) {
  return base::fail(base::Error("no existe la cámara " + id));
}

}  // namespace call::camera_v4l2
