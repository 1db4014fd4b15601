// The call's audio thread ("audio"): it alone owns the call's audio state. Outward, microphone
// blocks of 10 ms are echo-cancelled, metered and, while sending, encoded into 20 ms Opus
// packets that leave as urgent kind-3 records. Inward, peers' packets go to the mixer, which
// is pulled one 10 ms block per 10 ms of playout; the test tone is added and the block goes to
// the speaker's queue. Every tick publishes the levels, every 2 s the peers' jitter and loss,
// into CallShared. The thread ends when the command loop closes its channel.
//
// Clocks: the monotonic clock paces the tick, the virtual speaker and the 2 s statistics; the
// wall clock (microseconds since 1970) stamps packets and playout. Both, the device host and
// the outputs can be replaced by a test through AudioEnv.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/value.h"
#include "media-audio/aec.h"
#include "media-audio/encoder.h"
#include "media-audio/mix.h"
#include "media-audio/mixer.h"
#include "screen-helper/call/audio_device.h"
#include "screen-helper/call/audio_streams.h"
#include "screen-helper/call/engine.h"

namespace call {

// True when VOKRA_CALL_PROBE is set, whatever its value; read once per process.
bool probe_enabled();

}  // namespace call

namespace call::audio {

using Mono = std::chrono::steady_clock::time_point;

inline constexpr std::size_t kBlock = media_audio::kBlockSamples;
inline constexpr int kTickMillis = 4;
inline constexpr int kMaxBlocksPerTick = 30;
inline constexpr std::uint64_t kToneSamples = 48000;
inline constexpr float kBeepLevel = 0.3f;
inline constexpr std::uint32_t kBeepQuietMillis = 499;  // quiet for more than this

// What the engine reaches outside itself; the defaults are the process's own.
struct AudioEnv {
  std::function<Mono()> mono_now;
  std::function<std::uint64_t()> wall_now_us;
  Host* host = nullptr;  // the sound devices (PulseAudio)
  std::function<void(const json::Value&)> send_event;
  std::function<bool(std::vector<std::uint8_t>)> send_audio;  // one kind-3 record
  std::function<void(std::string_view)> write_stderr;
  std::function<void(CallShared&)> send_devices;
  media_audio::AecFactory aec_factory = media_audio::make_webrtc_component;
  bool probe = false;

  static AudioEnv process();
};

// The speaker: a virtual clock that consumes blocks at the pace of the wall time, or a device.
struct SpeakerClock {
  std::uint64_t played = 0;  // 10 ms blocks since `since`
  Mono since;
};
struct SpeakerDevice {
  OutputStream stream;
  media_audio::Resampler resampler;  // 48 kHz to the device's rate
};
struct SpeakerOut {
  using Clock = SpeakerClock;
  using Device = SpeakerDevice;
  std::variant<Clock, Device> v;
};

// The microphone: none, the test tone, or a device.
struct MicOff {};
struct MicFake {
  std::uint64_t since_us = 0;
  std::uint64_t made = 0;
};
struct MicDevice {
  InputStream stream;
  media_audio::Resampler resampler;  // the device's rate to 48 kHz
};
struct MicIn {
  using Off = MicOff;
  using Fake = MicFake;
  using Device = MicDevice;
  std::variant<Off, Fake, Device> v;
  bool off() const { return std::holds_alternative<Off>(v); }
};

struct AudioStart {
  std::shared_ptr<CallShared> shared;
  std::optional<std::string> mic_id;
  std::optional<std::string> spk_id;
  bool fake = false;
  bool real_devices = true;
  bool mic_on = true;
};

struct AudioEngine {
  AudioEnv env;
  std::optional<media_audio::Encoder> encoder;  // none when it could not be made: nothing sent
  std::optional<media_audio::EchoCanceller> aec;
  SpeakerOut speaker;
  MicIn mic;
  std::deque<float> capture;  // 48 kHz samples not yet cut into blocks
  std::optional<std::string> mic_id;
  std::optional<std::string> spk_id;
  Mono last_stats;
  std::shared_ptr<CallShared> shared;
  std::map<std::uint16_t, std::uint32_t> quiet_ms;
  media_audio::Mixer mixer;
  std::uint64_t capture_base_us = 0;
  std::uint64_t captured = 0;
  std::uint64_t tone_left = 0;
  std::uint32_t noise_state = 12345;
  float mic_level = 0;
  bool real_devices = true;
  bool fake = false;
  bool mic_on = true;
  bool sending = false;

  // What the last speaker block held and how many were made, for tests and the benchmark.
  std::array<float, kBlock> last_block{};
  std::uint64_t blocks_made = 0;
};

// The first sequence number: low32(t ^ (t >> 29)) ^ (pid << 7).
std::uint32_t first_seq(std::uint64_t wall_us, std::uint32_t pid);
// |x| ≤ 0.9 unchanged, else sign(x)·(0.9 + 0.1·tanh((|x| − 0.9)/0.1)).
float soft_clip(float x);

// One speaker block of a peer for the beep probe: true when the peer turns loud (≥ 0.3) after
// more than 499 ms of quiet blocks and the probe is on. Counts the quiet either way.
bool beep_step(std::uint32_t& quiet_ms, float level, bool probe);

// Start-up: canceller, encoder, speaker, microphone.
AudioEngine make_engine(AudioStart start, AudioEnv env);
void handle(AudioEngine& engine, AudioControl message);
void tick(AudioEngine& engine);

// The thread body: handles messages as they come and ticks every 4 ms until `control` closes.
void engine_thread(std::shared_ptr<AudioChannel> control, AudioStart start);

// (Re)open the microphone or speaker from the engine's ids and flags; failures are reported
// with "mic" / "spk" and leave the microphone Off, the speaker on its clock.
void open_mic(AudioEngine& engine);
void open_speaker(AudioEngine& engine);
// A warning in the log and {"ev":"error","msg":msg,"what":what}.
void report_error(AudioEngine& engine, std::string_view what, std::string_view msg);

}  // namespace call::audio
