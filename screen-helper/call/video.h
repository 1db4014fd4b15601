// The video threads of a call. "camara" owns the camera: it shows the own picture as tile 0
// and, while video is sent, leaves the newest one in VideoShared.latest, a single slot the
// encoder empties ("codificador"), so a slow encoder skips pictures instead of queueing them.
// The encoder writes each access unit as a kind-1 record; one "dec-N" thread per peer tile
// decodes what peers send and shows it. Losses are repaired with key frames: a refused record
// forces the next own picture to be one, a gap on a tile asks the peer for one ("key_needed",
// at most every 500 ms per tile).
//
// Everything the threads reach outside themselves goes through VideoEnv, so that tests can put
// doubles for the camera, the codecs and the clocks in its place.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.h"
#include "screen-helper/call/camera.h"
#include "screen-helper/call/engine.h"
#include "screen-helper/codec/codec.h"
#include "screen-helper/pipe/record.h"

namespace call::video {

using Mono = std::chrono::steady_clock::time_point;

inline constexpr auto kControlWait = std::chrono::milliseconds(500);
inline constexpr auto kReadLimit = std::chrono::milliseconds(200);
inline constexpr auto kPictureWait = std::chrono::milliseconds(500);
inline constexpr auto kOpenFailurePause = std::chrono::milliseconds(500);
inline constexpr auto kStatsWindow = std::chrono::milliseconds(2000);
inline constexpr auto kKeyRequestGap = std::chrono::milliseconds(500);

struct VideoEnv {
  std::function<base::Result<camera::Camera>(std::optional<std::string>, bool fake, std::uint32_t w,
                                             std::uint32_t h, std::uint32_t fps)>
      open_camera;
  std::function<base::Result<std::unique_ptr<codec::Encoder>>(const codec::EncodeParams&)> open_encoder;
  std::function<base::Result<std::unique_ptr<codec::Decoder>>()> open_decoder;
  std::function<void(const json::Value&)> send_event;
  std::function<bool(helper_pipe::FramedPayload)> send_video;  // one kind-1 record
  std::function<void(std::uint16_t, yuv::TilePicture)> publish_tile;
  std::function<void(std::uint16_t)> tile_gone;
  std::function<void(CallShared&)> send_devices;
  std::function<Mono()> mono_now;
  std::function<std::uint64_t()> wall_now_us;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Waits until `counter` no longer holds `seen`, or the limit passes.
  std::function<void(std::atomic<std::uint32_t>& counter, std::uint32_t seen,
                     std::chrono::milliseconds limit)>
      wait_counter;

  // The process's own: the real camera, codecs, clocks, output queue and tile socket `ws`.
  static VideoEnv process(ws::TileServerPtr ws);
};

struct CameraStart {
  std::shared_ptr<CallShared> shared;
  std::shared_ptr<VideoShared> video;
  ws::TileServerPtr ws;
  std::shared_ptr<CameraChannel> control;
  bool wanted_on = true;
  std::optional<std::string> cam_id;
};

// The camera thread's state; step() is one turn of its loop.
class CameraLoop {
 public:
  CameraLoop(CameraStart start, VideoEnv env);
  // False once the control channel has closed; the camera is then closed.
  bool step();
  bool camera_open() const { return camera_.has_value(); }

 private:
  void apply(const CameraControl& message);
  void fail(const base::Error& error);

  CameraStart start_;
  VideoEnv env_;
  bool on_;
  std::optional<std::string> id_;
  std::optional<camera::Camera> camera_;
  VideoShared::Size opened_size_;
  bool wait_ = false;
};

// The encoder thread's state; step() is one turn of its loop.
class EncodeLoop {
 public:
  EncodeLoop(std::shared_ptr<VideoShared> video, VideoEnv env);
  void step();
  std::uint64_t next_seq() const { return seq_; }

 private:
  void encode(yuv::TilePicture picture, std::uint64_t capture_us);

  std::shared_ptr<VideoShared> video_;
  VideoEnv env_;
  std::unique_ptr<codec::Encoder> encoder_;
  std::uint32_t width_ = 0, height_ = 0, fps_ = 0, kbps_ = 0;
  bool error_reported_ = false;
  std::uint64_t seq_ = 0;
  Mono window_start_;
  Mono last_picture_;  // the last one that reached the encoder
  std::uint64_t window_frames_ = 0;
  std::uint64_t window_bytes_ = 0;
};

void camera_thread(CameraStart start);
[[noreturn]] void encode_thread(std::shared_ptr<VideoShared> video);
void receive_thread(std::shared_ptr<TileChannel> frames, ws::TileServerPtr ws, std::uint16_t tile);
// The decode loop of one tile; returns when the channel closes.
void receive_loop(TileChannel& frames, std::uint16_t tile, const VideoEnv& env);

// Sends {"ev":"key_needed","peer":TILE} unless the tile's last request (`last`) was less than
// 500 ms ago; a clock behind `last` counts as too soon. Stores the instant when it sends.
void request_key(std::uint16_t tile, std::optional<Mono>& last, const VideoEnv& env);

// Wakes one waiter on the camera's hand-over counter.
void wake_counter(std::atomic<std::uint32_t>& counter);

}  // namespace call::video
