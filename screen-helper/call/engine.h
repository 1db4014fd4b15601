// The `call` sub-command: the media engine of one call. It announces itself ("ready" with the
// tile WebSocket's URL and the probed H.264 codec names), starts its threads (audio, camera,
// encoder, levels clock, first device list), then reads records on standard input until the
// input ends or a "stop" command comes: JSON commands become settings and messages for its
// threads, peer video goes to one decode thread per tile, peer audio to the audio thread. It
// ends by writing {"ev":"stopped","why":...} as its last record and exiting with status 0.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "base/sync/channel.h"
#include "screen-helper/call/command.h"
#include "screen-helper/call/ws.h"
#include "screen-helper/entry/options.h"

namespace call {

template <class T>
struct Locked {
  std::mutex mutex;
  T value{};
};

// What the audio thread, the camera thread, the device list and the levels clock share.
struct CallShared {
  struct AudioStats {
    double jitter_ms = 0;
    double loss = 0;
  };
  Locked<std::map<std::uint16_t, float>> levels;  // 0 = own microphone, else peer ids
  Locked<std::map<std::uint16_t, AudioStats>> stats;
  Locked<std::string> cam;  // the devices in use, empty at start
  Locked<std::string> mic;
  Locked<std::string> spk;
  bool fake = false;
  bool no_audio_device = false;
};

// What the command loop, the camera thread, the encoder and the levels clock share.
struct VideoShared {
  struct EncoderStats {
    double fps = 0;
    std::uint32_t kbps = 0;
    std::uint32_t w = 0;
    std::uint32_t h = 0;
  };
  struct Size {
    std::uint32_t width = 640;
    std::uint32_t height = 360;
  };
  struct Latest {
    std::optional<yuv::TilePicture> picture;
    std::uint64_t capture_us = 0;
  };
  Locked<EncoderStats> stats;
  Locked<Latest> latest;
  std::atomic<std::uint32_t> kbps{600};
  std::atomic<std::uint32_t> fps{30};
  Locked<Size> size;
  std::atomic<std::uint32_t> frame_counter{0};
  std::atomic<bool> send{false};
  std::atomic<bool> key_request{true};
};

using AudioChannel = base::sync::Channel<AudioControl>;
using CameraChannel = base::sync::Channel<CameraControl>;
using TileChannel = base::sync::Channel<TileFrame>;

inline constexpr std::size_t kTileQueue = 6;

// The command loop's tiles: the sending end of each tile's decode queue. `start_decoder` runs
// a new tile's decode thread on the receiving end (the engine's "dec-N" thread; a test's own).
struct TileDecoders {
  ws::TileServerPtr ws;
  std::map<std::uint16_t, std::shared_ptr<TileChannel>> tiles;
  std::function<void(std::uint16_t, std::shared_ptr<TileChannel>)> start_decoder;
};

// Forgets the tile and ends its decode thread, then reports the tile gone; a tile that never
// had video is not reported.
void remove_tile(TileDecoders& tiles, std::uint16_t tile);

// Offers a peer's frame to its tile's decode queue without waiting, starting the tile's decode
// thread with its first frame. A full queue drops the frame; a queue whose thread has ended
// drops it and forgets the tile, so its next frame starts a new thread.
void route_peer_video(TileDecoders& tiles, PeerVideo video);

// Where a command's effects go.
struct CommandTargets {
  VideoShared& video;
  AudioChannel& audio;
  CameraChannel& camera;
  TileDecoders& tiles;
};

// Applies one command; true for "stop".
bool apply_command(const HelperCommand& command, CommandTargets& targets);

// The sub-command. Returns an error only when start-up fails; once started it never returns.
base::Result<void> run(const entry::CallOptions& options);

}  // namespace call
