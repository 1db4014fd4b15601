/*
 * Runs the call's video in three kinds of loop that share a VideoShared. The camera loop follows
 * control messages, opens the camera, scales each frame to the call's size and publishes it as
 * tile 0. While sending is on, it also puts the newest picture in a mutex-guarded slot and bumps a
 * futex counter. The encode loop takes that picture, keeps an encoder matching its size and frame
 * rate, and sends each encoded frame behind a media header while keeping rate figures over a
 * window. Each receive loop decodes one tile's frames in sequence, asks for key frames after gaps
 * or errors, and publishes the pictures. Every outside effect goes through VideoEnv's function
 * members, which process() fills with the process's real ones.
 */
#include "screen-helper/call/video.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#include <limits>
#include <thread>

#include "base/log.h"
#include "base/media_header.h"
#include "screen-helper/call/devices.h"
#include "screen-helper/call/out.h"
#include "screen-helper/codec/select.h"
#include "screen-helper/pipe/clock.h"
#include "screen-helper/pipe/record.h"

namespace call::video {
namespace {

auto logger() { return base::log::get("vokra_screen::call::video"); }

json::Value error_event(std::string_view what, const base::Error& error) {
  json::Value event = json::Value::object();
  event.set("ev", "error");
  event.set("what", std::string(what));
  event.set("msg", error.display());
  return event;
}

void futex_wait(std::atomic<std::uint32_t>& counter, std::uint32_t seen,
                std::chrono::milliseconds limit) {
  // Example: a limit of 1500 ms becomes {1 s, 500000000 ns}. If the counter no longer equals seen,
  // the call returns at once, so an increment that lands between the caller's load and this wait
  // is not missed.
  const timespec timeout{static_cast<time_t>(limit.count() / 1000),
                         static_cast<long>(limit.count() % 1000 * 1'000'000)};
  // A relative limit: a spurious or early wake-up only costs the encoder one more turn.
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&counter), FUTEX_WAIT_PRIVATE, seen,
            &timeout, nullptr, 0);
}

}  // namespace

// Wakes at most one waiter; callers increment the counter first, so a waiter that has not slept
// yet sees the changed value.
void wake_counter(std::atomic<std::uint32_t>& counter) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&counter), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
}

VideoEnv VideoEnv::process(ws::TileServerPtr ws) {
  VideoEnv env;
  env.open_camera = [](std::optional<std::string> id, bool fake, std::uint32_t w, std::uint32_t h,
                       std::uint32_t fps) { return camera::open(id, fake, w, h, fps); };
  env.open_encoder = [](const codec::EncodeParams& p) { return codec::open_encoder(p); };
  env.open_decoder = [] { return codec::open_decoder(); };
  env.send_event = [](const json::Value& e) { call::send_event(e); };
  env.send_video = [](helper_pipe::FramedPayload r) {
    return out::send(helper_pipe::kVideo, std::move(r), false);
  };
  // ws may be null, as for the encode thread, so both tile callbacks check it before use.
  env.publish_tile = [ws](std::uint16_t tile, yuv::TilePicture p) {
    if (ws) ws::publish_tile(*ws, tile, std::move(p));
  };
  env.tile_gone = [ws](std::uint16_t tile) {
    if (ws) ws::tile_gone(*ws, tile);
  };
  env.send_devices = [](CallShared& shared) { call::send_devices(shared); };
  env.mono_now = [] { return std::chrono::steady_clock::now(); };
  env.wall_now_us = [] { return helper_pipe::now_us(); };
  env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  env.wait_counter = futex_wait;
  return env;
}

// ---- camera ----

CameraLoop::CameraLoop(CameraStart start, VideoEnv env)
    : start_(std::move(start)), env_(std::move(env)), on_(start_.wanted_on), id_(start_.cam_id) {}

// Any change clears wait_, so the next step tries the camera again. Turning off drops the camera
// and removes tile 0, while a repeated on or off state is ignored. Every other message is taken as
// Select, which drops the current camera so that the next step opens the new id.
void CameraLoop::apply(const CameraControl& message) {
  if (const auto* on = std::get_if<camera_msg::On>(&message)) {
    if (on->on == on_) return;
    if (!on->on) {
      camera_.reset();
      env_.tile_gone(0);
    }
    on_ = on->on;
    wait_ = false;
    return;
  }
  id_ = std::get<camera_msg::Select>(message).id;
  camera_.reset();
  wait_ = false;
}

// While wait_ is set, each step only waits up to kControlWait for a control message, and no reopen
// is attempted until one arrives.
void CameraLoop::fail(const base::Error& error) {
  env_.send_event(error_event("cam", error));
  wait_ = true;
}

bool CameraLoop::step() {
  auto& control = *start_.control;
  std::optional<CameraControl> message;
  // When the camera is off or after a failure, the loop blocks on control; while it is capturing,
  // it only polls between frames.
  if (!on_ || wait_) {
    message = control.receive_until(std::chrono::steady_clock::now() + kControlWait);
  } else {
    message = control.try_receive();
  }
  // The loop ends only once the channel is closed and holds no message; messages still queued are
  // applied first.
  if (!message && control.closed()) {
    camera_.reset();
    return false;
  }
  if (message) {
    apply(*message);
    return true;
  }
  if (!on_ || wait_) return true;

  VideoShared& video = *start_.video;
  VideoShared::Size size;
  {
    std::lock_guard lock(video.size.mutex);
    size = video.size.value;
  }
  const std::uint32_t fps = video.fps.load();
  // The test camera follows the call's size; a real camera keeps the mode it was opened in.
  if (camera_ && start_.shared->fake &&
      (size.width != opened_size_.width || size.height != opened_size_.height)) {
    camera_.reset();
  }
  if (!camera_) {
    auto opened = env_.open_camera(id_, start_.shared->fake, size.width, size.height, fps);
    if (!opened) {
      fail(opened.error());
      return true;
    }
    // The opened camera's id is stored in the shared state. The device list is resent only when a
    // different camera replaces an earlier one, not on the first opening.
    std::string previous;
    {
      std::lock_guard lock(start_.shared->cam.mutex);
      previous = std::exchange(start_.shared->cam.value, opened->id);
    }
    if (!previous.empty() && previous != opened->id) env_.send_devices(*start_.shared);
    camera_ = std::move(*opened);
    opened_size_ = size;
  }

  // On a read error the camera is dropped and reported, which also sets wait_. A read with no
  // error and no frame publishes nothing, and the next step tries again.
  auto frame = camera_->source->read_frame(kReadLimit);
  if (!frame) {
    camera_.reset();
    fail(frame.error());
    return true;
  }
  if (!*frame) return true;
  const std::uint64_t capture_us = env_.wall_now_us();
  yuv::TilePicture picture = yuv::scale_i420(std::move(**frame), size.width, size.height);
  env_.publish_tile(0, picture);
  // The slot holds only the newest picture, so a picture the encoder has not taken yet is
  // overwritten rather than queued. The counter goes up before the wake.
  if (video.send.load()) {
    {
      std::lock_guard lock(video.latest.mutex);
      video.latest.value.picture = std::move(picture);
      video.latest.value.capture_us = capture_us;
    }
    video.frame_counter.fetch_add(1);
    wake_counter(video.frame_counter);
  }
  return true;
}

void camera_thread(CameraStart start) {
  VideoEnv env = VideoEnv::process(start.ws);
  CameraLoop loop(std::move(start), std::move(env));
  while (loop.step()) {
  }
}

// ---- encoder ----

EncodeLoop::EncodeLoop(std::shared_ptr<VideoShared> video, VideoEnv env)
    : video_(std::move(video)),
      env_(std::move(env)),
      window_start_(env_.mono_now()),
      last_picture_(window_start_) {}

void EncodeLoop::step() {
  VideoShared& video = *video_;
  std::optional<yuv::TilePicture> picture;
  std::uint64_t capture_us = 0;
  {
    std::unique_lock lock(video.latest.mutex);
    // Taking the picture leaves the slot empty, so each picture is encoded at most once.
    picture = std::exchange(video.latest.value.picture, std::nullopt);
    capture_us = video.latest.value.capture_us;
    if (!picture) {
      const std::uint32_t seen = video.frame_counter.load();
      // The lock is released during the wait so that the camera can fill the slot meanwhile.
      lock.unlock();
      env_.wait_counter(video.frame_counter, seen, kPictureWait);
      lock.lock();
      // No pictures for a while: the figures must not go on showing the last ones. Counted
      // from the last picture, not the window's start: between two pictures the window may
      // just have grown past 2 s, and figures of a running encoder must not read 0 then.
      if (env_.mono_now() - last_picture_ > kStatsWindow) {
        std::lock_guard stats(video.stats.mutex);
        video.stats.value = {};
      }
      return;
    }
  }
  // A picture taken while sending is off is discarded.
  if (!video.send.load()) return;
  encode(std::move(*picture), capture_us);
}

void EncodeLoop::encode(yuv::TilePicture picture, std::uint64_t capture_us) {
  VideoShared& video = *video_;
  const std::uint32_t fps = video.fps.load();
  const std::uint32_t kbps = video.kbps.load();
  // A pending key request is consumed here; the paths below set it again when the key frame may
  // not have reached the receivers.
  bool force = video.key_request.exchange(false);

  if (encoder_ && picture.width == width_ && picture.height == height_ && fps == fps_) {
    if (kbps != kbps_) encoder_->set_bitrate(kbps);
  } else {
    // Opening an encoder for a new size or frame rate always forces a key frame. On failure the
    // error is reported once, the loop pauses, and the picture is dropped without updating the
    // remembered parameters, so the next picture tries to open again.
    auto opened = env_.open_encoder({picture.width, picture.height, fps, kbps, true, true});
    if (!opened) {
      if (!error_reported_) env_.send_event(error_event("codec", opened.error()));
      env_.sleep(kOpenFailurePause);
      error_reported_ = true;
      return;
    }
    encoder_ = std::move(*opened);
    force = true;
  }

  const codec::VideoImage image{picture.bytes, picture.width, picture.height, picture.width,
                                codec::PixelLayout::i420};
  auto encoded = encoder_->encode(image, force);
  if (!encoded) {
    logger()->warn("codificar: {}", encoded.error().display());
    // Dropping the encoder makes the next picture reopen it, and that reopening forces a key
    // frame.
    encoder_.reset();
  } else if (!*encoded) {
    // A forced frame that produced no output re-arms the request, so the next picture is forced
    // again.
    if (force) video.key_request.store(true);
  } else {
    const codec::EncodedFrame& frame = **encoded;
    helper_pipe::FramedPayload record(base::kMediaHeaderSize + frame.data.size());
    const std::span<std::uint8_t> payload = record.payload();
    base::write_media_header({seq_, capture_us, frame.key, picture.width, picture.height}, payload);
    std::copy(frame.data.begin(), frame.data.end(), payload.begin() + base::kMediaHeaderSize);
    // If sending fails, a key frame is requested so receivers can recover; seq_ still advances, so
    // the receivers see a gap.
    if (!env_.send_video(std::move(record))) video.key_request.store(true);
    ++seq_;
    ++window_frames_;
    window_bytes_ += frame.data.size();
  }

  const Mono now = env_.mono_now();
  last_picture_ = now;
  // Example: 60 frames and 150000 bytes over 2.0 s give 30 fps and 150000 × 8 / 1000 / 2 = 600
  // kbps; kbps is clamped to the uint32 range.
  if (now - window_start_ >= kStatsWindow) {
    const double t = std::chrono::duration<double>(now - window_start_).count();
    const double kbit = static_cast<double>(window_bytes_) * 8 / 1000 / t;
    std::lock_guard lock(video.stats.mutex);
    video.stats.value = {static_cast<double>(window_frames_) / t,
                         static_cast<std::uint32_t>(std::clamp(
                             kbit, 0.0, double{std::numeric_limits<std::uint32_t>::max()})),
                         picture.width, picture.height};
    window_start_ = now;
    window_frames_ = 0;
    window_bytes_ = 0;
  }
  // These remembered values decide at the next picture whether the encoder can be kept.
  width_ = picture.width;
  height_ = picture.height;
  fps_ = fps;
  kbps_ = kbps;
}

void encode_thread(std::shared_ptr<VideoShared> video) {
  // The encoder publishes no tiles, so it has no socket.
  EncodeLoop loop(std::move(video), VideoEnv::process(nullptr));
  for (;;) loop.step();
}

// ---- decoders ----

void request_key(std::uint16_t tile, std::optional<Mono>& last, const VideoEnv& env) {
  const Mono now = env.mono_now();
  // Rate limit: no event is sent if the last request was less than kKeyRequestGap ago or the clock
  // reads earlier than it. Only requests that are actually sent reset the gap.
  if (last && (now < *last || now - *last < kKeyRequestGap)) return;
  last = now;
  json::Value event = json::Value::object();
  event.set("ev", "key_needed");
  event.set("peer", static_cast<std::int64_t>(tile));
  env.send_event(event);
}

namespace {

base::Result<yuv::TilePicture> to_tile(const codec::DecodedPicture& p) {
  // NV12 carries both chroma channels interleaved in the u plane, so only that plane and its
  // stride are passed; otherwise the three planes are packed as given.
  if (p.layout == codec::PlaneLayout::nv12) {
    return yuv::nv12_to_i420(p.y.span(), p.stride_y, p.u.span(), p.stride_u, p.width, p.height);
  }
  return yuv::pack_i420(p.y.span(), p.u.span(), p.v.span(), p.stride_y, p.stride_u, p.stride_v,
                        p.width, p.height);
}

}  // namespace

void receive_loop(TileChannel& frames, std::uint16_t tile, const VideoEnv& env) {
  auto decoder = env.open_decoder();
  // If the decoder fails to open, the error is reported once and frames are still received and
  // dropped until the channel ends.
  if (!decoder) env.send_event(error_event("codec", decoder.error()));
  bool waiting_for_key = true;
  std::optional<std::uint64_t> previous;
  std::optional<Mono> last_request;
  while (auto frame = frames.receive()) {
    if (!decoder) continue;
    bool decode;
    if (waiting_for_key) {
      decode = frame->key;
      if (!decode) request_key(tile, last_request, env);
    } else {
      // Example: after seq 5, a delta frame with seq 7 is skipped, a key frame is requested and
      // only key frames are decoded until one gets through. previous is updated even for skipped
      // frames.
      decode = frame->key || (previous && frame->seq == *previous + 1);
      if (!decode) {
        request_key(tile, last_request, env);
        waiting_for_key = true;
      }
    }
    previous = frame->seq;
    if (!decode) continue;
    auto picture = (*decoder)->decode(frame->data);
    if (!picture) {
      logger()->debug("decodificar {}: {}", tile, picture.error().display());
      request_key(tile, last_request, env);
      waiting_for_key = true;
      continue;
    }
    // A decoder that takes input but gives no picture yet leaves the key state unchanged.
    if (!*picture) continue;
    auto tile_picture = to_tile(**picture);
    if (!tile_picture) {
      logger()->debug("decodificar {}: {}", tile, tile_picture.error().display());
      request_key(tile, last_request, env);
      waiting_for_key = true;
      continue;
    }
    env.publish_tile(tile, std::move(*tile_picture));
    // Only a published picture ends the wait for a key frame.
    waiting_for_key = false;
  }
}

void receive_thread(std::shared_ptr<TileChannel> frames, ws::TileServerPtr ws, std::uint16_t tile) {
  receive_loop(*frames, tile, VideoEnv::process(std::move(ws)));
  // The channel is closed once the loop ends, whether the channel itself ended first or not.
  frames->close();
}

}  // namespace call::video
