/*
 * Runs the call's audio on one thread. engine_thread builds an AudioEngine with make_engine, then
 * alternates between handling control messages and calling tick. Each tick first tops up the
 * speaker, which is a device queue or a virtual clock, with mixed blocks from make_block. It then
 * cuts the microphone's samples, from a device queue or a generated test tone, into blocks that
 * are echo-cancelled, metered and encoded. Last, it checks the speaker stream for failure and
 * publishes levels and statistics into CallShared. Device queues are shared with the stream
 * callbacks and touched only under their mutex.
 */
#include "screen-helper/call/audio.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <numbers>

#include "base/log.h"
#include "media-audio/level.h"
#include "media-audio/tone.h"
#include "screen-helper/call/audio_lookup.h"
#include "screen-helper/call/devices.h"
#include "screen-helper/call/out.h"
#include "screen-helper/call/pulse.h"
#include "screen-helper/pipe/clock.h"
#include "screen-helper/pipe/record.h"

namespace call {

bool probe_enabled() {
  // A function-local static, so the environment is read once, on the first call; a set but empty
  // variable also counts as enabled.
  static const bool enabled = std::getenv("VOKRA_CALL_PROBE") != nullptr;
  return enabled;
}

}  // namespace call

namespace call::audio {
namespace {

constexpr std::string_view kMicStopped = "el micrófono ha dejado de funcionar";
constexpr std::string_view kSpkStopped = "el altavoz ha dejado de funcionar";

void set_label(Locked<std::string>& label, const std::optional<std::string>& id) {
  std::lock_guard lock(label.mutex);
  // A missing id is shown as "default".
  label.value = id ? *id : "default";
}

std::optional<std::string_view> id_view(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  return std::string_view(*id);
}

std::uint64_t micros_between(Mono from, Mono to) {
  // Guards the unsigned result: a `to` at or before `from` yields 0 rather than a wrapped huge
  // count.
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

void clip_block(std::array<float, kBlock>& block) {
  for (float& x : block) x = soft_clip(x);
}

void add_tone(AudioEngine& e, std::array<float, kBlock>& block) {
  for (std::size_t j = 0; j < kBlock; ++j) {
    // n is this sample's index within the whole tone. For example, with tone_left = 48000 and j =
    // 0, n = 0. The 440 Hz, 0.2-amplitude sine fades in over its first 480 samples and out over
    // its last 480; at n = 240 the ramp is 0.5.
    const double n = double(kToneSamples - e.tone_left + j);
    // left goes negative past the tone's end within this block; the clamp then mutes those
    // samples.
    const double left = double(e.tone_left) - double(j);
    const double ramp = std::min(n / 480.0, 1.0) * std::clamp(left / 480.0, 0.0, 1.0);
    block[j] += float(0.2 * ramp * std::sin(2.0 * std::numbers::pi * 440.0 * n / 48000.0));
  }
  // Saturates at 0 so the countdown never wraps.
  e.tone_left = e.tone_left > kBlock ? e.tone_left - kBlock : 0;
}

void beep_probe(AudioEngine& e, std::uint64_t play_us) {
  // Runs for every peer even with the probe off, because beep_step keeps each peer's quiet count
  // current; operator[] starts a new peer at 0.
  for (const auto& [peer, audio] : e.mixer.peers()) {
    if (!beep_step(e.quiet_ms[peer], audio.block_level(), e.env.probe)) continue;
    json::Value line = json::Value::object();
    line.set("ev", "beep_heard");
    line.set("peer", peer);
    line.set("t_us", play_us);
    e.env.write_stderr("PROBE " + line.to_string() + "\n");
  }
}

// One 10 ms block of playout: the peers' mix, the probe, the tone, the echo reference.
void make_block(AudioEngine& e, std::uint64_t now_us, std::uint64_t buffered_us) {
  // Peer ids are copied before pulling, so no iteration over peers() is in progress while pull is
  // called.
  std::array<float, kBlock> block{};
  std::vector<std::uint16_t> peers;
  for (const auto& [peer, audio] : e.mixer.peers()) peers.push_back(peer);
  for (std::uint16_t peer : peers) {
    const auto samples = e.mixer.pull(peer, now_us);
    // A pull shorter than a block leaves the rest of the block silent.
    for (std::size_t i = 0; i < kBlock && i < samples.size(); ++i) block[i] += samples[i];
  }
  clip_block(block);
  // The probe stamps the beep with when it will actually be heard: now plus what is already queued
  // at the device.
  beep_probe(e, now_us + buffered_us);
  if (e.tone_left > 0) {
    add_tone(e, block);
    // Clipped again because the tone adds up to 0.2 on top of an already clipped mix.
    clip_block(block);
  }
  // The echo reference is fed here, in speaker_stage, which tick runs before microphone_stage, so
  // the canceller sees this playout before the capture that may contain it.
  if (!e.mic.off() && e.aec) e.aec->render(block);
  if (auto* dev = std::get_if<SpeakerOut::Device>(&e.speaker.v)) {
    std::vector<float> out;
    out.reserve(960);
    // Converts the 48 kHz block to the device rate, then appends it under the same lock the output
    // callback drains with. On the virtual clock the block only lands in last_block.
    dev->resampler.resample(block, out);
    std::lock_guard lock(dev->stream.queue->mutex);
    dev->stream.queue->samples.insert(dev->stream.queue->samples.end(), out.begin(), out.end());
  }
  e.last_block = block;
  ++e.blocks_made;
}

void speaker_stage(AudioEngine& e, std::uint64_t now_us) {
  // Makes blocks until the device queue reaches its target or the clock has caught up, and at most
  // kMaxBlocksPerTick per call.
  for (int n = 0;; ++n) {
    std::uint64_t buffered_us = 0;
    if (auto* dev = std::get_if<SpeakerOut::Device>(&e.speaker.v)) {
      const std::uint64_t rate = dev->stream.rate;
      std::size_t length;
      {
        std::lock_guard lock(dev->stream.queue->mutex);
        length = dev->stream.queue->samples.size();
      }
      // Target in device samples: max(twice the largest callback request, 20 ms) plus 10 ms. For
      // example, at 48000 Hz with max_frames 1024, that is max(2048, 960) + 480 = 2528 samples,
      // about 52.7 ms.
      const std::uint64_t target = std::max<std::uint64_t>(2 * dev->stream.max_frames->load(),
                                                           rate / 50) + rate / 100;
      if (length >= target) return;
      // For example, 960 queued samples at 48000 Hz give buffered_us = 20000.
      buffered_us = length * 1000000 / rate;
    } else {
      auto& clock = std::get<SpeakerOut::Clock>(e.speaker.v);
      // due is the number of whole 10 ms periods since the clock started.
      const std::uint64_t due = micros_between(clock.since, e.env.mono_now()) / 10000;
      // After a stall the clock skips ahead instead of making up the lost blocks.
      if (due > clock.played + 20) clock.played = due - 1;
      if (clock.played >= due) return;
      clock.played += 1;
    }
    if (n == kMaxBlocksPerTick) return;
    make_block(e, now_us, buffered_us);
  }
}

void meter(AudioEngine& e, std::span<const float> block) {
  float v = media_audio::level(block);
  if (!std::isfinite(v)) v = 0;
  // Rises at once to a louder block and otherwise decays. From 0.5, a silent block gives 0.85·0.5
  // = 0.425. A non-finite level counts as 0.
  e.mic_level = v > e.mic_level ? v : 0.85f * e.mic_level + 0.15f * v;
}

void microphone_stage(AudioEngine& e, std::uint64_t now_us) {
  if (e.mic.off()) return;
  if (auto* fake = std::get_if<MicIn::Fake>(&e.mic.v)) {
    const std::uint64_t elapsed = now_us > fake->since_us ? now_us - fake->since_us : 0;
    // due counts 48 kHz samples since the fake microphone opened. For example, 10000 µs elapsed
    // gives 480.
    const std::uint64_t due = elapsed * 48000 / 1000000;
    // More than one second behind, generation skips ahead to one block before due instead of
    // producing the backlog.
    if (due > fake->made + 48000) fake->made = due - kBlock;
    while (fake->made < due) {
      // Each generated sample gets its own wall-clock stamp, derived from its index.
      const std::uint64_t t = fake->made * 1000000 / 48000 + fake->since_us;
      e.capture.push_back(media_audio::test_tone(t, e.noise_state));
      ++fake->made;
    }
  } else {
    auto& dev = std::get<MicIn::Device>(e.mic.v);
    // The failed flag is raised only by the stream's error callback. The microphone drops to Off,
    // and any samples already in capture are still cut into blocks on later ticks until open_mic
    // clears them.
    if (dev.stream.failed->load()) {
      e.mic.v = MicIn::Off{};
      report_error(e, "mic", kMicStopped);
      return;
    }
    std::vector<float> taken;
    {
      std::lock_guard lock(dev.stream.queue->mutex);
      taken.assign(dev.stream.queue->samples.begin(), dev.stream.queue->samples.end());
      dev.stream.queue->samples.clear();
    }
    dev.resampler.resample_to_ring(taken, e.capture);
  }
  while (e.capture.size() >= kBlock) {
    std::array<float, kBlock> in;
    std::copy_n(e.capture.begin(), kBlock, in.begin());
    e.capture.erase(e.capture.begin(), e.capture.begin() + kBlock);
    // Block stamps count from the time open_mic ran. For example, after 960 captured samples a
    // block is stamped capture_base_us + 20000.
    const std::uint64_t t = e.capture_base_us + e.captured * 1000000 / 48000;
    e.captured += kBlock;
    std::array<float, kBlock> out = in;
    // Without a canceller, out stays a copy of the input.
    if (e.aec) e.aec->process(in, out);
    meter(e, out);
    // Blocks reach the encoder only while sending; push may return no packet or several.
    if (e.sending && e.encoder) {
      for (auto& packet : e.encoder->push(out, t)) e.env.send_audio(std::move(packet.bytes));
    }
  }
}

void publish(AudioEngine& e) {
  {
    std::lock_guard lock(e.shared->levels.mutex);
    // Key 0 carries the microphone's level; peers are keyed by their ids.
    e.shared->levels.value[0] = e.mic.off() ? 0.0f : e.mic_level;
    for (const auto& [peer, audio] : e.mixer.peers()) e.shared->levels.value[peer] = audio.level();
  }
  const Mono now = e.env.mono_now();
  // Statistics are published at most every 2 s. The now < last_stats test keeps an injected clock
  // that goes backwards from passing the subtraction check.
  if (now < e.last_stats || now - e.last_stats < std::chrono::seconds(2)) return;
  e.last_stats = now;
  const auto stats = e.mixer.stats();
  std::lock_guard lock(e.shared->stats.mutex);
  for (const auto& s : stats) e.shared->stats.value[s.peer] = {s.jitter_ms, s.loss};
}

}  // namespace

AudioEnv AudioEnv::process() {
  AudioEnv env;
  env.mono_now = [] { return std::chrono::steady_clock::now(); };
  env.wall_now_us = [] { return helper_pipe::now_us(); };
  env.host = &pulse_host();
  env.send_event = [](const json::Value& event) { call::send_event(event); };
  env.send_audio = [](std::vector<std::uint8_t> bytes) {
    return out::send(helper_pipe::kAudio, std::move(bytes), true);
  };
  env.write_stderr = [](std::string_view text) {
    // The write result is ignored; the probe output is a best effort.
    const ssize_t n = ::write(2, text.data(), text.size());
    (void)n;
  };
  env.send_devices = [](CallShared& shared) { call::send_devices(shared); };
  env.probe = probe_enabled();
  return env;
}

std::uint32_t first_seq(std::uint64_t t, std::uint32_t pid) {
  // Mixes the time with the process id so two runs are unlikely to start on the same sequence. For
  // example, t = 0 and pid = 1 give 128.
  return static_cast<std::uint32_t>(t ^ (t >> 29)) ^ (pid << 7);
}

bool beep_step(std::uint32_t& quiet_ms, float level, bool probe) {
  // Tested against the count from before this block. With quiet_ms = 500, level 0.4 and the probe
  // on, it returns true and resets the count. Since each quiet block adds 10, fifty quiet blocks
  // are needed to exceed 499.
  const bool heard = level >= kBeepLevel && quiet_ms > kBeepQuietMillis && probe;
  quiet_ms = level < kBeepLevel ? quiet_ms + 10 : 0;
  return heard;
}

float soft_clip(float x) {
  const float a = std::fabs(x);
  if (a <= 0.9f) return x;
  // Continuous at ±0.9 and always below 1.0 in magnitude. For example, x = 1.0 gives 0.9 +
  // 0.1·tanh(1) ≈ 0.976.
  return std::copysign(0.9f + 0.1f * std::tanh((a - 0.9f) / 0.1f), x);
}

void report_error(AudioEngine& e, std::string_view what, std::string_view msg) {
  base::log::get("vokra_screen::call::audio")->warn("{}: {}", what, msg);
  json::Value event = json::Value::object();
  event.set("ev", "error");
  event.set("what", what);
  event.set("msg", msg);
  e.env.send_event(event);
}

void open_mic(AudioEngine& e) {
  // The old stream, queued capture and encoder state are dropped before anything new is opened.
  // Any failure below therefore leaves the microphone Off.
  e.mic.v = MicIn::Off{};
  e.capture.clear();
  if (e.encoder) e.encoder->reset();
  // With the microphone off, only the label follows mic_id, and the capture clock keeps its old
  // base.
  if (!e.mic_on) return set_label(e.shared->mic, e.mic_id);
  const std::uint64_t now = e.env.wall_now_us();
  if (e.fake) {
    e.mic.v = MicIn::Fake{now, 0};
    set_label(e.shared->mic, std::string("fake"));
  } else if (e.real_devices) {
    // Gathers device lookup and stream opening into one result, so a failure at either step is
    // reported once as "mic".
    auto opened = [&]() -> base::Result<MicIn::Device> {
      auto device = find_device(*e.env.host, id_view(e.mic_id), Direction::Input);
      if (!device) return base::fail(std::move(device).error());
      auto stream = open_input_stream(**device);
      if (!stream) return base::fail(std::move(stream).error());
      const std::uint32_t rate = stream->rate;
      return MicIn::Device{std::move(*stream), media_audio::Resampler(rate, 48000)};
    }();
    if (opened) {
      e.mic.v = std::move(*opened);
      set_label(e.shared->mic, e.mic_id);
    } else {
      report_error(e, "mic", opened.error().display());
    }
  }
  // Also runs when neither fake nor real devices apply, or when opening failed; the next captured
  // block is then stamped from now.
  e.capture_base_us = now;
  e.captured = 0;
}

void open_speaker(AudioEngine& e) {
  // The clock is set first, so a failed open leaves the virtual speaker pacing from this moment.
  // The label changes only on success.
  e.speaker.v = SpeakerOut::Clock{0, e.env.mono_now()};
  if (!e.real_devices) return;
  auto device = find_device(*e.env.host, id_view(e.spk_id), Direction::Output);
  if (!device) return report_error(e, "spk", device.error().display());
  auto stream = open_output_stream(**device);
  if (!stream) return report_error(e, "spk", stream.error().display());
  const std::uint32_t rate = stream->rate;
  e.speaker.v = SpeakerOut::Device{std::move(*stream), media_audio::Resampler(48000, rate)};
  set_label(e.shared->spk, e.spk_id);
}

AudioEngine make_engine(AudioStart start, AudioEnv env) {
  AudioEngine e;
  e.env = std::move(env);
  e.shared = std::move(start.shared);
  e.mic_id = std::move(start.mic_id);
  e.spk_id = std::move(start.spk_id);
  e.fake = start.fake;
  e.real_devices = start.real_devices;
  e.mic_on = start.mic_on;

  // A missing canceller means no echo reference is rendered and captured blocks pass through
  // unprocessed.
  auto aec = media_audio::EchoCanceller::create(media_audio::NsMode::Low, e.env.aec_factory);
  if (aec) {
    e.aec.emplace(std::move(*aec));
  } else {
    // Sent without a log line, unlike report_error.
    json::Value event = json::Value::object();
    event.set("ev", "error");
    event.set("what", "mic");
    event.set("msg", aec.error().display());
    e.env.send_event(event);
  }
  auto encoder = media_audio::Encoder::create(
      first_seq(e.env.wall_now_us(), static_cast<std::uint32_t>(::getpid())));
  if (encoder) {
    e.encoder.emplace(std::move(*encoder));
  } else {
    report_error(e, "mic", encoder.error().display());
  }
  e.last_stats = e.env.mono_now();
  e.speaker.v = SpeakerOut::Clock{0, e.last_stats};
  open_speaker(e);
  // The speaker is opened before the microphone, and both run after the canceller and encoder
  // exist, since open_mic resets the encoder.
  open_mic(e);
  return e;
}

void handle(AudioEngine& e, AudioControl message) {
  std::visit(
      [&](auto&& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, audio_msg::Mic>) {
          // A repeated on or off is ignored; a real change reopens the device.
          if (m.on == e.mic_on) return;
          e.mic_on = m.on;
          open_mic(e);
          if (!m.on) e.mic_level = 0;
        } else if constexpr (std::is_same_v<M, audio_msg::Send>) {
          // The encoder restarts whenever sending changes, so no encoder state carries over
          // between sending runs.
          if (m.on != e.sending && e.encoder) e.encoder->reset();
          e.sending = m.on;
        } else if constexpr (std::is_same_v<M, audio_msg::SetMic>) {
          // Reopens even when the id is unchanged, then reports the device list.
          e.mic_id = std::move(m.id);
          open_mic(e);
          e.env.send_devices(*e.shared);
        } else if constexpr (std::is_same_v<M, audio_msg::SetSpk>) {
          e.spk_id = std::move(m.id);
          open_speaker(e);
          e.env.send_devices(*e.shared);
        } else if constexpr (std::is_same_v<M, audio_msg::Ns>) {
          if (!e.aec) return;
          if (auto r = e.aec->set_mode(m.mode); !r) report_error(e, "mic", r.error().display());
        } else if constexpr (std::is_same_v<M, audio_msg::TestSpeaker>) {
          // Restarts the tone from its beginning: one second at 48 kHz.
          e.tone_left = kToneSamples;
        } else if constexpr (std::is_same_v<M, audio_msg::PeerPacket>) {
          // A peer whose decoder cannot be made stays out of the mixer: it plays as silence.
          (void)e.mixer.push(m.peer, m.ts_us, m.seq, std::move(m.bytes), m.arrival_us);
        } else if constexpr (std::is_same_v<M, audio_msg::RemovePeer>) {
          // Removes the peer from every map. The levels lock is released before the stats lock is
          // taken, so the two are never held together.
          e.mixer.remove(m.peer);
          e.quiet_ms.erase(m.peer);
          {
            std::lock_guard lock(e.shared->levels.mutex);
            e.shared->levels.value.erase(m.peer);
          }
          std::lock_guard lock(e.shared->stats.mutex);
          e.shared->stats.value.erase(m.peer);
        }
      },
      std::move(message));
}

void tick(AudioEngine& e) {
  const std::uint64_t now_us = e.env.wall_now_us();
  speaker_stage(e, now_us);
  microphone_stage(e, now_us);
  // Checked after both stages. A failed device is replaced by a virtual clock starting now, so
  // mixing keeps its pace.
  if (auto* dev = std::get_if<SpeakerOut::Device>(&e.speaker.v); dev && dev->stream.failed->load()) {
    report_error(e, "spk", kSpkStopped);
    e.speaker.v = SpeakerOut::Clock{0, e.env.mono_now()};
  }
  publish(e);
}

void engine_thread(std::shared_ptr<AudioChannel> control, AudioStart start) {
  AudioEngine engine = make_engine(std::move(start), AudioEnv::process());
  for (;;) {
    // Messages are handled until receive_until yields nothing, then one tick runs. The thread
    // returns only once the channel is closed and empty, so queued commands are still applied.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTickMillis);
    for (;;) {
      auto message = control->receive_until(deadline);
      if (!message) break;
      handle(engine, std::move(*message));
    }
    if (control->closed() && control->queued() == 0) return;
    tick(engine);
  }
}

}  // namespace call::audio
