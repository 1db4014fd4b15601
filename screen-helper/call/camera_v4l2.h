// The system's cameras through Video4Linux2 (libv4l2, which converts the cameras' own formats
// to I420).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "screen-helper/call/camera.h"

namespace call::camera_v4l2 {

// The capture devices by node number; empty when none can be read.
std::vector<camera::CameraInfo> list();

// Opens the camera whose id is `id` ("no existe la cámara " + id when none has it).
base::Result<std::unique_ptr<camera::CameraSource>> open(const std::string& id, std::uint32_t width,
                                                         std::uint32_t height, std::uint32_t fps);

}  // namespace call::camera_v4l2
