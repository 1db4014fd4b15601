// The audio thread's engine, driven tick by tick with both clocks in the test's hand and the
// sound devices faked through the device layer's Host: streams whose callbacks the test calls.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "screen-helper/call/audio.h"

namespace call::audio {
namespace {

using namespace std::chrono_literals;

// Start always succeeds, so only the callbacks the test calls move data.
struct FakeStream : Stream {
  base::Result<void> start() override { return {}; }
};

// One device of each direction at 48 kHz mono F32; the last callbacks built are kept.
class FakeDevice : public Device {
 public:
  FakeDevice(std::string id, bool input) : id_(std::move(id)), input_(input) {}
  const std::string& id() const override { return id_; }
  const std::string& name() const override { return id_; }
  bool can_capture() const override { return input_; }
  bool can_play() const override { return !input_; }
  base::Result<StreamConfig> default_input_config() const override {
    return StreamConfig{1, 48000, SampleFormat::F32};
  }
  base::Result<StreamConfig> default_output_config() const override {
    return StreamConfig{1, 48000, SampleFormat::F32};
  }
  // Each build counts itself and replaces the kept callbacks, so the test drives the stream opened
  // last; `builds` shows whether a request reopened the device.
  base::Result<std::unique_ptr<Stream>> build_input_stream(const StreamConfig&, InputCallback data,
                                                           ErrorCallback error) override {
    ++builds;
    input = std::move(data);
    this->error = std::move(error);
    return std::unique_ptr<Stream>(std::make_unique<FakeStream>());
  }
  base::Result<std::unique_ptr<Stream>> build_output_stream(const StreamConfig&, OutputCallback data,
                                                            ErrorCallback error) override {
    ++builds;
    output = std::move(data);
    this->error = std::move(error);
    return std::unique_ptr<Stream>(std::make_unique<FakeStream>());
  }

  // The floats' bytes are passed as one F32 buffer; with one channel each float is one frame.
  void capture(const std::vector<float>& samples) {
    input(std::as_bytes(std::span<const float>(samples)));
  }
  // Sends an `Other` error, the kind that marks the stream as failed.
  void fail() { error(StreamError{StreamError::Other, "gone"}); }

  int builds = 0;
  InputCallback input;
  OutputCallback output;
  ErrorCallback error;

 private:
  std::string id_;
  bool input_;
};

// With `has_devices` false, both lists are empty and both defaults and every id lookup return
// null.
class FakeHost : public Host {
 public:
  std::shared_ptr<FakeDevice> mic = std::make_shared<FakeDevice>("pulse:mic", true);
  std::shared_ptr<FakeDevice> spk = std::make_shared<FakeDevice>("pulse:spk", false);
  bool has_devices = true;

  std::vector<DevicePtr> input_devices() override { return has_devices ? std::vector<DevicePtr>{mic} : std::vector<DevicePtr>{}; }
  std::vector<DevicePtr> output_devices() override { return has_devices ? std::vector<DevicePtr>{spk} : std::vector<DevicePtr>{}; }
  DevicePtr default_input_device() override { return has_devices ? mic : nullptr; }
  DevicePtr default_output_device() override { return has_devices ? spk : nullptr; }
  DevicePtr device(std::string_view id) override {
    if (!has_devices) return nullptr;
    if (id == mic->id()) return mic;
    if (id == spk->id()) return spk;
    return nullptr;
  }
};

// Capture passes through: the meter and the encoder see exactly what the test captured.
struct PassThrough : media_audio::AecComponent {
  // Copies 480 samples, one 10 ms block at 48 kHz, unchanged.
  bool process(std::uint64_t, const float* in, float* out) override {
    std::memcpy(out, in, 480 * sizeof(float));
    return true;
  }
  bool render(std::uint64_t, const float*) override { return true; }
};

struct Harness {
  FakeHost host;
  Mono mono = Mono{} + 1000s;
  // A fixed starting wall-clock count in microseconds; `advance` moves it in step with `mono`.
  std::uint64_t wall = 1'700'000'000'000'000;
  std::vector<std::string> events;
  std::vector<std::vector<std::uint8_t>> packets;
  std::string err;
  std::shared_ptr<CallShared> shared = std::make_shared<CallShared>();

  // The environment records sent events as JSON strings, sent packets, and stderr text. The echo
  // canceller is replaced by the pass-through, and the device list sender does nothing.
  AudioEngine make(bool real_devices, bool fake, bool mic_on = true,
                   std::optional<std::string> mic_id = std::nullopt) {
    AudioEnv env;
    env.mono_now = [this] { return mono; };
    env.wall_now_us = [this] { return wall; };
    env.host = &host;
    env.send_event = [this](const json::Value& v) { events.push_back(v.to_string()); };
    env.send_audio = [this](std::vector<std::uint8_t> b) {
      packets.push_back(std::move(b));
      return true;
    };
    env.write_stderr = [this](std::string_view t) { err += t; };
    env.send_devices = [](CallShared&) {};
    env.aec_factory = [](media_audio::NsMode) -> base::Result<std::unique_ptr<media_audio::AecComponent>> {
      return std::unique_ptr<media_audio::AecComponent>(std::make_unique<PassThrough>());
    };
    return make_engine(AudioStart{shared, std::move(mic_id), std::nullopt, fake, real_devices, mic_on},
                       std::move(env));
  }
  // Both clocks move by the same amount, so they never drift apart within a test.
  void advance(std::chrono::microseconds d) {
    mono += d;
    wall += static_cast<std::uint64_t>(d.count());
  }
  // Copies the levels under their lock so the test reads a consistent snapshot.
  std::map<std::uint16_t, float> levels() {
    std::lock_guard lock(shared->levels.mutex);
    return shared->levels.value;
  }
  std::string label(Locked<std::string>& l) {
    std::lock_guard lock(l.mutex);
    return l.value;
  }
};

// With no real devices the speaker is clocked. Ten 10 ms steps give ten blocks even though each
// step ticks twice.
TEST(AudioEngineTest, ClockSpeakerMakesOneSilentBlockPer10Ms) {
  Harness h;
  AudioEngine e = h.make(false, false);
  EXPECT_TRUE(std::holds_alternative<SpeakerClock>(e.speaker.v));
  EXPECT_TRUE(e.mic.off());
  EXPECT_TRUE(h.events.empty());
  for (int i = 0; i < 10; ++i) {
    h.advance(10ms);
    tick(e);
    tick(e);  // a second tick within the same 10 ms makes nothing
  }
  EXPECT_EQ(e.blocks_made, 10u);
  for (float x : e.last_block) ASSERT_EQ(x, 0.0f);
  // The only entry is the key 0, and it shows silence.
  EXPECT_EQ(h.levels(), (std::map<std::uint16_t, float>{{0, 0.0f}}));

  h.advance(1s);  // a stall: one block, not a hundred
  tick(e);
  EXPECT_EQ(e.blocks_made, 11u);
  h.advance(10ms);
  tick(e);
  EXPECT_EQ(e.blocks_made, 12u);
}

// After 10 ms the fake microphone has produced 480 samples. After a 2 s stall it adds only one
// more block, 960 in total, not 200 blocks.
TEST(AudioEngineTest, FakeMicrophoneRestartsTenMillisecondsBeforeNowAfterAStall) {
  Harness h;
  AudioEngine e = h.make(false, true);
  ASSERT_TRUE(std::holds_alternative<MicFake>(e.mic.v));
  EXPECT_EQ(h.label(h.shared->mic), "fake");
  h.advance(10ms);
  tick(e);
  EXPECT_EQ(e.captured, 480u);
  h.advance(2s);
  tick(e);
  EXPECT_EQ(e.captured, 960u);
}

// The tone lasts 48000 samples; after one 480-sample block 47520 remain. Its first samples are
// near zero as it ramps in, and its peak stays between 0.15 and 0.2. A second request restarts it,
// so the next block equals the first block.
TEST(AudioEngineTest, TestToneRestartsAtItsRampAndStaysQuiet) {
  Harness h;
  AudioEngine e = h.make(false, false);
  handle(e, audio_msg::TestSpeaker{});
  h.advance(10ms);
  tick(e);
  const auto first = e.last_block;
  EXPECT_EQ(e.tone_left, 48000u - 480u);
  EXPECT_LT(std::fabs(first[1]), 0.01f);  // ramping in
  h.advance(10ms);
  tick(e);
  float peak = 0;
  for (float x : e.last_block) peak = std::max(peak, std::fabs(x));
  EXPECT_LE(peak, 0.2f);
  EXPECT_GT(peak, 0.15f);
  handle(e, audio_msg::TestSpeaker{});
  h.advance(10ms);
  tick(e);
  EXPECT_EQ(e.last_block, first);
}

// At or below 0.9 in size the value passes unchanged; above it the curve bends toward ±1.
TEST(AudioEngineTest, SoftClipper) {
  EXPECT_EQ(soft_clip(0.9f), 0.9f);
  EXPECT_EQ(soft_clip(-0.5f), -0.5f);
  // In 32-bit floats tanh saturates: far above the knee the output reaches 1, never more.
  EXPECT_LE(soft_clip(2.0f), 1.0f);
  EXPECT_GT(soft_clip(2.0f), 0.99f);
  EXPECT_GE(soft_clip(-2.0f), -1.0f);
  EXPECT_LT(soft_clip(1.1f), 1.0f);
  EXPECT_GT(soft_clip(0.95f), 0.9f);
}

// 49 quiet blocks followed by a loud one give false; 50 give true. `ms` is 0 after the loud block
// in both runs. With the last flag false, even a 600 count and a loud level give false.
TEST(AudioEngineTest, BeepProbeNeedsFiftyQuietBlocks) {
  for (int quiet : {49, 50}) {
    std::uint32_t ms = 0;
    for (int i = 0; i < quiet; ++i) EXPECT_FALSE(beep_step(ms, 0.1f, true));
    EXPECT_EQ(beep_step(ms, 0.5f, true), quiet == 50) << quiet;
    EXPECT_EQ(ms, 0u);
  }
  std::uint32_t ms = 600;
  EXPECT_FALSE(beep_step(ms, 0.5f, false));
}

// For t = 0 and 1: 0 ^ 0 ^ (1 << 7) = 128.
TEST(AudioEngineTest, FirstSequenceNumber) {
  const std::uint64_t t = 0x0001'2345'6789'ABCDull;
  const auto want = static_cast<std::uint32_t>(t ^ (t >> 29)) ^ (4242u << 7);
  EXPECT_EQ(first_seq(t, 4242), want);
  EXPECT_EQ(first_seq(0, 1), 128u);
}

// A loud block sets the level at once; each silent block multiplies it by 0.85: 1, 0.85, then
// 0.7225.
TEST(AudioEngineTest, MeterRisesAtOnceAndFallsBy85Percent) {
  Harness h;
  AudioEngine e = h.make(true, false);
  ASSERT_TRUE(std::holds_alternative<MicDevice>(e.mic.v));
  EXPECT_EQ(h.label(h.shared->mic), "default");
  EXPECT_EQ(h.label(h.shared->spk), "default");
  h.host.mic->capture(std::vector<float>(480, 1.0f));
  tick(e);
  EXPECT_FLOAT_EQ(e.mic_level, 1.0f);
  h.host.mic->capture(std::vector<float>(480, 0.0f));
  tick(e);
  EXPECT_FLOAT_EQ(e.mic_level, 0.85f);
  h.host.mic->capture(std::vector<float>(480, 0.0f));
  tick(e);
  EXPECT_FLOAT_EQ(e.mic_level, 0.85f * 0.85f);
  EXPECT_FLOAT_EQ(h.levels()[0], 0.85f * 0.85f);
}

// A 440 Hz sine of amplitude 0.5 sampled at 48 kHz.
std::vector<float> tone(std::size_t n) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = 0.5f * std::sin(2 * 3.14159265f * 440 * float(i) / 48000);
  return s;
}

// Two 480-sample blocks make one packet, so a packet takes 960 samples. Repeating Send true keeps
// the half frame. Turning sending off and on drops it, so one more block makes no packet and a
// second block makes the next packet.
TEST(AudioEngineTest, SendTwiceKeepsThePartialFrameAndAChangeResetsIt) {
  Harness h;
  AudioEngine e = h.make(true, false);
  handle(e, audio_msg::Send{true});
  h.host.mic->capture(tone(480));
  tick(e);
  handle(e, audio_msg::Send{true});
  h.host.mic->capture(tone(480));
  tick(e);
  ASSERT_EQ(h.packets.size(), 1u);

  h.host.mic->capture(tone(480));
  tick(e);
  handle(e, audio_msg::Send{false});
  handle(e, audio_msg::Send{true});
  h.host.mic->capture(tone(480));
  tick(e);
  EXPECT_EQ(h.packets.size(), 1u);  // the half frame before the change was dropped
  h.host.mic->capture(tone(480));
  tick(e);
  EXPECT_EQ(h.packets.size(), 2u);
}

// Turning an open microphone on again does not rebuild it. An unknown id turns the microphone off
// and reports one error event. Turning it off afterwards writes the requested id as the label and
// sends no further event.
TEST(AudioEngineTest, MicOnTwiceDoesNotReopenAndOffWritesTheLabel) {
  Harness h;
  AudioEngine e = h.make(true, false, true, std::string("pulse:mic"));
  EXPECT_EQ(h.host.mic->builds, 1);
  handle(e, audio_msg::Mic{true});
  EXPECT_EQ(h.host.mic->builds, 1);
  handle(e, audio_msg::SetMic{"pulse:nothing"});
  EXPECT_TRUE(e.mic.off());
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_EQ(h.events[0], R"({"ev":"error","msg":"no existe el dispositivo «pulse:nothing»","what":"mic"})");
  handle(e, audio_msg::Mic{false});
  EXPECT_EQ(h.label(h.shared->mic), "pulse:nothing");
  EXPECT_EQ(h.events.size(), 1u);
}

// The speaker error is reported before the microphone error, and both labels stay empty.
TEST(AudioEngineTest, NoDevicesReportsBothDirectionsAndWritesNoLabel) {
  Harness h;
  h.host.has_devices = false;
  AudioEngine e = h.make(true, false);
  EXPECT_EQ(h.events, (std::vector<std::string>{
                          R"({"ev":"error","msg":"no hay altavoz","what":"spk"})",
                          R"({"ev":"error","msg":"no hay micrófono","what":"mic"})"}));
  EXPECT_TRUE(e.mic.off());
  EXPECT_TRUE(std::holds_alternative<SpeakerClock>(e.speaker.v));
  EXPECT_EQ(h.label(h.shared->mic), "");
  EXPECT_EQ(h.label(h.shared->spk), "");
}

// Failed streams turn the microphone off, put the speaker back on the clock, drop the level to 0,
// and report the microphone before the speaker. A reopened speaker that gets `Rerouted` keeps
// running.
TEST(AudioEngineTest, FailedStreamsFallBackAndAreReported) {
  Harness h;
  AudioEngine e = h.make(true, false);
  h.host.mic->capture(std::vector<float>(480, 1.0f));
  tick(e);
  h.host.mic->fail();
  h.host.spk->fail();
  tick(e);
  EXPECT_TRUE(e.mic.off());
  EXPECT_TRUE(std::holds_alternative<SpeakerClock>(e.speaker.v));
  EXPECT_EQ(h.levels()[0], 0.0f);
  EXPECT_EQ(h.events, (std::vector<std::string>{
                          R"({"ev":"error","msg":"el micrófono ha dejado de funcionar","what":"mic"})",
                          R"({"ev":"error","msg":"el altavoz ha dejado de funcionar","what":"spk"})"}));
  // A reroute leaves a stream running.
  handle(e, audio_msg::SetSpk{""});
  h.host.spk->error(StreamError{StreamError::Rerouted, "moved"});
  tick(e);
  EXPECT_TRUE(std::holds_alternative<SpeakerDevice>(e.speaker.v));
}

// Peer 9 has no entry, so the levels and the stats entry for peer 4 both stay as they are.
TEST(AudioEngineTest, RemovingAnUnknownPeerChangesNothing) {
  Harness h;
  AudioEngine e = h.make(false, false);
  tick(e);
  {
    std::lock_guard lock(h.shared->stats.mutex);
    h.shared->stats.value[4] = {1.0, 0.5};
  }
  handle(e, audio_msg::RemovePeer{9});
  EXPECT_EQ(h.levels().size(), 1u);
  std::lock_guard lock(h.shared->stats.mutex);
  EXPECT_EQ(h.shared->stats.value.size(), 1u);
}

}  // namespace
}  // namespace call::audio
