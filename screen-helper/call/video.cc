#include "screen-helper/call/video.h"

#include <chrono>
#include <thread>

namespace call::video {

void camera_thread(CameraStart start) {
  while (start.control->receive()) {
  }
}

void encode_thread(std::shared_ptr<VideoShared>) {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void receive_thread(std::shared_ptr<TileChannel> frames, ws::TileServerPtr, std::uint16_t) {
  while (frames->receive()) {
  }
  frames->close();
}

}  // namespace call::video
