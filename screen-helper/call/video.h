// The video threads of a call: the camera ("camara"), the encoder ("codificador") and one
// decoder per peer tile ("dec-N"). Until video is built they only hold their place: the camera
// and decoder drain their channel until it closes, the encoder sleeps.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "screen-helper/call/engine.h"

namespace call::video {

struct CameraStart {
  std::shared_ptr<CallShared> shared;
  std::shared_ptr<VideoShared> video;
  ws::TileServerPtr ws;
  std::shared_ptr<CameraChannel> control;
  bool wanted_on = true;
  std::optional<std::string> cam_id;
};

void camera_thread(CameraStart start);
[[noreturn]] void encode_thread(std::shared_ptr<VideoShared> video);
void receive_thread(std::shared_ptr<TileChannel> frames, ws::TileServerPtr ws, std::uint16_t tile);

}  // namespace call::video
