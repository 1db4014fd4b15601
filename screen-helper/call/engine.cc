/*
 * Runs one call's media engine. run() starts the output queues and the tile socket, probes an
 * encoder and a decoder, reports both, spawns the worker threads, and then gives the calling
 * thread to the command loop. The loop reads framed records from standard input. JSON commands go
 * through apply_command to the VideoShared atomics and the audio and camera channels. Peer video
 * goes through route_peer_video to a queue for each tile, and peer audio goes to the audio
 * channel. Only the camera thread stays joinable, so shut_down waits briefly for it alone before
 * writing the final record and calling _exit.
 */
#include "screen-helper/call/engine.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "screen-helper/call/audio.h"
#include "screen-helper/call/devices.h"
#include "screen-helper/call/out.h"
#include "screen-helper/call/stats.h"
#include "screen-helper/call/video.h"
#include "screen-helper/codec/select.h"
#include "screen-helper/pipe/clock.h"
#include "screen-helper/pipe/reader.h"
#include "screen-helper/pipe/record.h"
#include "screen-helper/pipe/writer.h"

namespace call {
namespace {

// Writes straight to descriptor 2 in one call, without stdio; a short or failed write is
// discarded.
void write_stderr(const std::string& text) {
  const ssize_t n = ::write(2, text.data(), text.size());
  (void)n;
}

// A named thread; the thread object is handed back (joinable) or the system's error.
template <class F>
base::Result<std::thread> spawn(std::string name, F body) {
  // std::thread's constructor throws std::system_error when no thread can be created. That becomes
  // an io-kind error whose cause holds the system message, which spawn_or_exit reads back.
  try {
    return std::thread([name, body = std::move(body)]() mutable {
      // The thread names itself before the body runs. The name was copied into the lambda, so the
      // caller's string may go away.
      pthread_setname_np(pthread_self(), name.c_str());
      body();
    });
  } catch (const std::system_error& e) {
    return base::fail(base::Error("hilo " + name, base::ErrorKind::io)
                          .with_cause(base::Error(e.code().message())));
  }
}

// A thread without which the engine cannot go on: the process ends at once.
template <class F>
void spawn_or_exit(std::string name, std::string_view what, F body) {
  auto thread = spawn(std::move(name), std::move(body));
  if (!thread) {
    // spawn's error always carries a cause, so cause() is non-null here. _exit runs no destructors
    // or atexit handlers.
    write_stderr(std::string(what) + ": " + thread.error().cause()->message() + "\n");
    ::_exit(1);
  }
  // The thread is never joined; remove_tile reaches it only by closing its channel.
  thread->detach();
}

// The size is set under its mutex so a reader sees width and height from the same command. fps and
// kbps are separate atomics and may briefly be seen mixed with old values. The key request is
// raised last.
void video_setting(VideoShared& video, const cmd::Video& v) {
  {
    std::lock_guard lock(video.size.mutex);
    video.size.value = {v.width, v.height};
  }
  video.fps.store(v.fps);
  video.kbps.store(v.kbps);
  video.key_request.store(true);
}

// Lets a failed probe appear as JSON null in the "ready" event.
json::Value name_or_null(const base::Result<std::string>& r) {
  return r ? json::Value(*r) : json::Value(nullptr);
}

void send_ready(const ws::TileServer& server, const base::Result<std::string>& encoder,
                const base::Result<std::string>& decoder) {
  json::Value ready = json::Value::object();
  ready.set("ev", "ready");
  ready.set("ws", ws::url(server));
  ready.set("encoder", name_or_null(encoder));
  ready.set("decoder", name_or_null(decoder));
  // "ready" is always sent first, so a consumer has the socket URL before any codec error.
  send_event(ready);
  // At most one codec error at start: the encoder's, else the decoder's.
  const base::Result<std::string>& failed = !encoder ? encoder : decoder;
  // If the encoder failed, its error is sent even when the decoder also failed. If only the
  // decoder failed, the decoder's error is sent. If both worked, `failed` is the decoder, which
  // succeeded, so nothing more is sent.
  if (failed) return;
  json::Value error = json::Value::object();
  error.set("ev", "error");
  error.set("what", "codec");
  error.set("msg", failed.error().display());
  send_event(error);
}

base::Result<std::string> probe_encoder() {
  // 640, 360, 30 and 600 match VideoShared's default width, height, fps and kbps. Only the opened
  // encoder's name is kept.
  codec::EncodeParams params{640, 360, 30, 600, true, true};
  auto encoder = codec::open_encoder(params);
  if (!encoder) return base::fail(std::move(encoder).error());
  return (*encoder)->name();
}

base::Result<std::string> probe_decoder() {
  auto decoder = codec::open_decoder();
  if (!decoder) return base::fail(std::move(decoder).error());
  return (*decoder)->name();
}

// Reads and dispatches records until the input ends or "stop"; the reason.
std::string command_loop(CommandTargets& targets) {
  // Descriptor 0 is read as framed records, each with a kind and a payload.
  helper_pipe::Stdin in(0);
  for (;;) {
    auto record = in.read_record();
    // A read error and a clean end of input (an empty optional) both end the call with the same
    // reason.
    if (!record || !*record) return "stdin_closed";
    auto& r = **record;
    switch (r.kind) {
      case helper_pipe::kJson: {
        auto value = json::Value::from_slice(r.payload);
        // Malformed JSON, and JSON that parse_command rejects, are skipped with no reply, so one
        // bad record does not end the call.
        if (!value) break;
        if (auto command = parse_command(*value)) {
          if (apply_command(*command, targets)) return "stop";
        }
        break;
      }
      case helper_pipe::kPeerVideo:
        if (auto video = split_peer_video(r.payload)) {
          route_peer_video(targets.tiles, std::move(*video));
        }
        break;
      case helper_pipe::kPeerAudio:
        // The packet is stamped with the time it was read, before any queueing.
        if (auto packet = split_peer_audio(r.payload, helper_pipe::now_us())) {
          // try_send does not wait. A packet the channel cannot take is dropped rather than
          // stalling the reading of commands.
          targets.audio.try_send(std::move(*packet));
        }
        break;
      // Unknown record kinds are ignored.
      default:
        break;
    }
  }
}

[[noreturn]] void shut_down(const std::string& why, VideoShared& video, AudioChannel& audio,
                            CameraChannel& camera, std::thread& camara) {
  // Sending stops first. The camera's off message is queued before its channel is closed.
  video.send.store(false);
  camera.try_send(camera_msg::On{false});
  camera.close();
  audio.close();
  // The camera releases its device on the way out; the other threads are not waited for.
  const auto native = camara.native_handle();
  // Polls the camera thread without blocking, every 5 ms for up to 100 tries (about half a
  // second), then goes on whether or not it ended. `camara` may stay joinable, but _exit runs no
  // destructors, so that never terminates the process.
  for (int waited = 0; waited < 500; waited += 5) {
    if (pthread_tryjoin_np(native, nullptr) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The events already queued ("ready" among them, when the input closed at once) leave
  // before the last one; a reader that stopped reading holds this up for a second at most.
  (void)out::drain_urgent(std::chrono::seconds(1));
  // The last record is written directly with helper_pipe::write_record rather than through
  // out::send. The process then exits with status 0.
  json::Value stopped = json::Value::object();
  stopped.set("ev", "stopped");
  stopped.set("why", why);
  const std::string text = stopped.to_string();
  (void)helper_pipe::write_record(helper_pipe::kJson,
                                  {helper_pipe::Bytes(reinterpret_cast<const std::uint8_t*>(
                                                          text.data()),
                                                      text.size())});
  ::_exit(0);
}

}  // namespace

// A tile not in the map returns early, so it is neither closed nor reported. This lets peer_remove
// try both of a peer's tile ids.
void remove_tile(TileDecoders& tiles, std::uint16_t tile) {
  auto it = tiles.tiles.find(tile);
  if (it == tiles.tiles.end()) return;
  // Closing is what reaches the decode thread, which holds its own reference to the channel;
  // erasing only drops the loop's reference.
  it->second->close();
  tiles.tiles.erase(it);
  // Without a tile socket, the tile is still closed and erased but not reported.
  if (tiles.ws) ws::tile_gone(*tiles.ws, tile);
}

void route_peer_video(TileDecoders& tiles, PeerVideo video) {
  auto it = tiles.tiles.find(video.tile);
  if (it == tiles.tiles.end()) {
    // A first frame for an unknown tile gets a new queue of kTileQueue frames. The queue is given
    // to start_decoder before it is stored, and the frame is then offered like any other.
    auto channel = std::make_shared<TileChannel>(kTileQueue);
    tiles.start_decoder(video.tile, channel);
    it = tiles.tiles.emplace(video.tile, std::move(channel)).first;
  }
  // try_send fails when the queue is full or closed, and only the closed case forgets the tile.
  // With kTileQueue 6 and a stalled decoder, frames 1 to 6 wait and the 7th is dropped. After the
  // decoder closes, the next frame is dropped and the tile erased, and the one after that starts a
  // new decoder.
  if (!it->second->try_send(std::move(video.frame)) && it->second->closed()) {
    tiles.tiles.erase(it);
  }
}

bool apply_command(const HelperCommand& command, CommandTargets& t) {
  // Each command alternative maps to channel messages or atomic stores. The visitor returns true
  // only for Stop, which the loop turns into the "stop" reason.
  return std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, cmd::Ns>) {
          t.audio.try_send(audio_msg::Ns{c.mode});
        } else if constexpr (std::is_same_v<C, cmd::Mic>) {
          t.audio.try_send(audio_msg::Mic{c.on});
        } else if constexpr (std::is_same_v<C, cmd::Cam>) {
          t.camera.try_send(camera_msg::On{c.on});
          // Turning the camera on, turning sending on, picking a camera and an explicit key
          // command raise key_request; turning things off does not.
          if (c.on) t.video.key_request.store(true);
        } else if constexpr (std::is_same_v<C, cmd::Key>) {
          t.video.key_request.store(true);
        } else if constexpr (std::is_same_v<C, cmd::Send>) {
          t.video.send.store(c.on);
          if (c.on) t.video.key_request.store(true);
          t.audio.try_send(audio_msg::Send{c.on});
        } else if constexpr (std::is_same_v<C, cmd::Stop>) {
          return true;
        } else if constexpr (std::is_same_v<C, cmd::Video>) {
          video_setting(t.video, c);
        } else if constexpr (std::is_same_v<C, cmd::Device>) {
          switch (c.kind) {
            case cmd::Device::Cam:
              t.camera.try_send(camera_msg::Select{c.id});
              t.video.key_request.store(true);
              break;
            case cmd::Device::Mic:
              t.audio.try_send(audio_msg::SetMic{c.id});
              break;
            case cmd::Device::Spk:
              t.audio.try_send(audio_msg::SetSpk{c.id});
              break;
          }
        } else if constexpr (std::is_same_v<C, cmd::Bitrate>) {
          // Bitrate changes only kbps and, unlike the video command, raises no key request.
          t.video.kbps.store(c.kbps);
        } else if constexpr (std::is_same_v<C, cmd::PeerRemove>) {
          t.audio.try_send(audio_msg::RemovePeer{c.peer});
          remove_tile(t.tiles, c.peer);
          // A peer has two tile ids: its number and the same number with bit 15 set. For example,
          // peer 3 removes tiles 3 and 32771, and each is reported only if it had video.
          remove_tile(t.tiles, static_cast<std::uint16_t>(c.peer | 0x8000));
        } else if constexpr (std::is_same_v<C, cmd::TileRemove>) {
          remove_tile(t.tiles, c.tile);
        } else if constexpr (std::is_same_v<C, cmd::TestSpeaker>) {
          t.audio.try_send(audio_msg::TestSpeaker{});
        }
        return false;
      },
      command);
}

base::Result<void> run(const entry::CallOptions& options) {
  // The output queues start first, so "ready" and every later event go through the writer thread.
  out::start();
  // Each thread lambda captures this shared_ptr, so the shared state lives as long as any of them.
  auto shared = std::make_shared<CallShared>();
  shared->fake = options.fake;
  shared->no_audio_device = options.no_audio_device;

  auto server = ws::start();
  if (!server) return base::fail(std::move(server).error());
  ws::TileServerPtr tiles_ws = *server;

  const auto encoder = probe_encoder();
  const auto decoder = probe_decoder();
  send_ready(*tiles_ws, encoder, decoder);

  // "off" means not wanted; an absent option or any other value is wanted. device_id maps "off" to
  // nullopt, absent to nullopt, and "x" to "x".
  const auto wanted = [](const std::optional<std::string>& v) { return !(v && *v == "off"); };
  const auto device_id = [&](const std::optional<std::string>& v) {
    return wanted(v) ? v : std::nullopt;
  };

  auto audio_control = std::make_shared<AudioChannel>();
  // The speaker option is passed as given, so "off" reaches the audio thread unchanged.
  audio::AudioStart audio_start{shared, device_id(options.mic), options.spk, options.fake,
                                !options.no_audio_device, wanted(options.mic)};
  auto audio_thread = spawn("audio", [audio_control, audio_start]() mutable {
    audio::engine_thread(audio_control, std::move(audio_start));
  });
  if (!audio_thread) return base::fail(std::move(audio_thread).error());
  audio_thread->detach();

  auto video = std::make_shared<VideoShared>();
  auto camera_control = std::make_shared<CameraChannel>();
  video::CameraStart camera_start{shared, video, tiles_ws, camera_control, wanted(options.cam),
                                  device_id(options.cam)};
  // This is the one thread kept joinable, so shut_down can wait for it to release its device.
  auto camara = spawn("camara", [camera_start] { video::camera_thread(camera_start); });
  if (!camara) return base::fail(std::move(camara).error());

  auto encoder_thread = spawn("codificador", [video] { video::encode_thread(video); });
  if (!encoder_thread) return base::fail(std::move(encoder_thread).error());
  encoder_thread->detach();

  auto reloj = spawn("reloj", [shared, tiles_ws, video] {
    stats_thread(shared, tiles_ws, video);
  });
  if (!reloj) return base::fail(std::move(reloj).error());
  reloj->detach();

  try {
    // The device lister is started with std::thread directly and left unnamed. Failing to start it
    // ends the process, as spawn_or_exit does.
    std::thread([shared] { devices_thread(shared); }).detach();
  } catch (const std::system_error& e) {
    write_stderr(std::string("failed to spawn thread: ") + e.code().message() + "\n");
    ::_exit(1);
  }

  // Decode threads are started on demand by route_peer_video, one per tile, named "dec-" plus the
  // tile number. Failing to create one ends the whole process.
  TileDecoders tiles{tiles_ws, {}, [tiles_ws](std::uint16_t tile, std::shared_ptr<TileChannel> ch) {
                       spawn_or_exit("dec-" + std::to_string(tile), "hilo",
                                     [ch, tiles_ws, tile] { video::receive_thread(ch, tiles_ws, tile); });
                     }};
  CommandTargets targets{*video, *audio_control, *camera_control, tiles};
  // Blocks on standard input for the rest of the call; the reason it returns becomes the "why" of
  // the stopped record.
  const std::string why = command_loop(targets);
  // shut_down never returns, so run only ever returns a start-up error.
  shut_down(why, *video, *audio_control, *camera_control, *camara);
}

}  // namespace call
