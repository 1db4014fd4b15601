/*
 * Tests the sample callbacks and the stream openers that use them. The output callback drains a
 * queue of float samples into a raw device buffer in each handled format, and each queued value
 * fills every channel of one frame. Once the queue runs out, the rest of the buffer gets that
 * format's silence. The input callback averages each interleaved frame to one mono float and keeps
 * at most one second of samples in the queue. The error callback raises the failed flag only for
 * `Other` errors. `open_input_stream` and `open_output_stream` run against `StubDevice`, which
 * counts its live streams so the test can check that refused streams are released.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "screen-helper/call/audio_callbacks.h"
#include "screen-helper/call/audio_streams.h"

namespace call::audio {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Device samples of `format` as numbers, and numbers as device samples.
double sample_at(SampleFormat format, const std::vector<std::byte>& b, std::size_t i) {
  // The lambda's argument only chooses `T`; its value is unused. `i` counts samples, not bytes:
  // for I16, sample 2 starts at byte 4. `memcpy` reads from the byte vector without any alignment
  // requirement on it.
  auto get = [&]<class T>(T) {
    T v;
    std::memcpy(&v, b.data() + i * sizeof(T), sizeof(T));
    return double(v);
  };
  switch (format) {
    case SampleFormat::I8: return get(std::int8_t{});
    case SampleFormat::U8: return get(std::uint8_t{});
    case SampleFormat::I16: return get(std::int16_t{});
    case SampleFormat::U16: return get(std::uint16_t{});
    case SampleFormat::I32: return get(std::int32_t{});
    case SampleFormat::F32: return get(float{});
    case SampleFormat::F64: return get(double{});
    // Records a non-fatal failure for a format the helper cannot read, and returns 0 so the
    // remaining checks still run.
    default: ADD_FAILURE(); return 0;
  }
}

std::vector<std::byte> device_samples(SampleFormat format, const std::vector<double>& values) {
  // The width comes from the code under test, so the buffer is `values.size() * w` bytes: three
  // I16 values give 6 bytes.
  const std::size_t w = sample_bytes(format);
  std::vector<std::byte> b(values.size() * w);
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto put = [&]<class T>(T v) { std::memcpy(b.data() + i * w, &v, sizeof(T)); };
    switch (format) {
      // A plain cast, so every table value must already fit the target type. That is why the I32
      // minimum appears as the double -2147483648.0.
      case SampleFormat::I8: put(std::int8_t(values[i])); break;
      case SampleFormat::U8: put(std::uint8_t(values[i])); break;
      case SampleFormat::I16: put(std::int16_t(values[i])); break;
      case SampleFormat::U16: put(std::uint16_t(values[i])); break;
      case SampleFormat::I32: put(std::int32_t(values[i])); break;
      case SampleFormat::F32: put(float(values[i])); break;
      case SampleFormat::F64: put(double(values[i])); break;
      default: ADD_FAILURE();
    }
  }
  return b;
}

// `written` can be longer than `queued` times `channels`; the extra samples are the silence
// written after the queue empties.
struct OutputCase {
  std::string name;
  SampleFormat format;
  std::uint16_t channels;
  std::vector<float> queued;
  std::vector<double> written;  // the whole device buffer
};
class SpeakerCallback : public ::testing::TestWithParam<OutputCase> {};

TEST_P(SpeakerCallback, Writes) {
  const OutputCase& c = GetParam();
  StreamShared shared;
  // The queue is filled before the callback is built, so the callback's first call already sees
  // every value.
  shared.queue->samples.assign(c.queued.begin(), c.queued.end());
  // An empty result means the format has no callback; `ASSERT_TRUE` stops this case before the
  // buffer is touched.
  auto cb = output_callback(c.format, shared, c.channels);
  ASSERT_TRUE(cb);
  // The buffer is filled with 0x5a so that a sample the callback skips reads as a stray value, not
  // as a zero that passes for silence.
  std::vector<std::byte> buffer(c.written.size() * sample_bytes(c.format), std::byte{0x5a});
  (*cb)(buffer);
  for (std::size_t i = 0; i < c.written.size(); ++i) {
    EXPECT_EQ(sample_at(c.format, buffer, i), c.written[i]) << "sample " << i;
  }
  // In every case the device buffer has at least as many frames as values queued, so the queue
  // must end empty.
  EXPECT_TRUE(shared.queue->samples.empty());
}

const float kNaNf = std::numeric_limits<float>::quiet_NaN();

// Integer formats scale by 2^(bits-1) and clamp: I16 maps 0.5 to 16384, 1.0 to 32767 and -1.0 to
// -32768. Unsigned formats add the midpoint, so U16 silence is 32768 and U8 silence is 128. I32
// clamps ±1.5 to its limits. Float formats are not clamped, so F32 keeps 1.5. NaN becomes silence
// in each format. With six channels, 0.5 fills all six samples of frame 0. Zero channels is
// treated as one.
INSTANTIATE_TEST_SUITE_P(
    Formats, SpeakerCallback,
    ::testing::Values(
        OutputCase{"I16", SampleFormat::I16, 1, {1.0f, -1.0f, 0.5f}, {32767, -32768, 16384, 0}},
        OutputCase{"U16", SampleFormat::U16, 1, {0.0f}, {32768, 32768}},
        OutputCase{"U8", SampleFormat::U8, 1, {1.0f, -1.0f}, {255, 0, 128}},
        OutputCase{"I8", SampleFormat::I8, 1, {1.0f, -1.0f, -0.999f}, {127, -128, -127, 0}},
        OutputCase{"I32", SampleFormat::I32, 1, {1.0f, 1.5f, -1.0f, -1.5f, 0.5f},
                   {2147483647, 2147483647, -2147483648.0, -2147483648.0, 1073741824, 0}},
        OutputCase{"F32", SampleFormat::F32, 1, {1.5f, -0.25f}, {1.5, -0.25, 0}},
        OutputCase{"F64", SampleFormat::F64, 1, {0.125f}, {0.125, 0}},
        OutputCase{"NaNIsSilenceI16", SampleFormat::I16, 1, {kNaNf}, {0}},
        OutputCase{"NaNIsSilenceU16", SampleFormat::U16, 1, {kNaNf}, {32768}},
        OutputCase{"NaNIsSilenceU8", SampleFormat::U8, 1, {kNaNf}, {128}},
        OutputCase{"NaNIsSilenceI32", SampleFormat::I32, 1, {kNaNf}, {0}},
        OutputCase{"SixChannelsOneValue", SampleFormat::I16, 6, {0.5f, -0.5f},
                   {16384, 16384, 16384, 16384, 16384, 16384, -16384, -16384, -16384, -16384,
                    -16384, -16384}},
        OutputCase{"NoChannelsActAsOne", SampleFormat::I16, 0, {0.5f, -0.5f}, {16384, -16384}}),
    [](const auto& info) { return info.param.name; });

// `device` holds the raw samples of one buffer, and `queued` holds the mono floats expected in the
// queue after one call.
struct InputCase {
  std::string name;
  SampleFormat format;
  std::uint16_t channels;
  std::vector<double> device;  // one device buffer
  std::vector<float> queued;
};
class MicrophoneCallback : public ::testing::TestWithParam<InputCase> {};

TEST_P(MicrophoneCallback, Reads) {
  const InputCase& c = GetParam();
  StreamShared shared;
  // The rate of 48000 sets the queue's one-second cap, which is far above what these cases push.
  auto cb = input_callback(c.format, shared, c.channels, 48000);
  ASSERT_TRUE(cb);
  (*cb)(device_samples(c.format, c.device));
  const std::vector<float> got(shared.queue->samples.begin(), shared.queue->samples.end());
  EXPECT_EQ(got, c.queued);
}

// StereoMean gives (0.25+0.75)/2 = 0.5 and (1+(-1))/2 = 0. ShortLastFrame's lone 0.5 is still
// divided by two channels, giving 0.25. Integers scale by 1/2^(bits-1), so 32767 maps just below 1
// and U8 192 gives (192-128)/128 = 0.5. F64 0.1 is narrowed to float.
INSTANTIATE_TEST_SUITE_P(
    Formats, MicrophoneCallback,
    ::testing::Values(
        InputCase{"StereoMean", SampleFormat::F32, 2, {0.25, 0.75, 1.0, -1.0}, {0.5f, 0.0f}},
        InputCase{"ShortLastFrame", SampleFormat::F32, 2, {0.25, 0.75, 0.5}, {0.5f, 0.25f}},
        InputCase{"I16", SampleFormat::I16, 1, {16384, -32768, 32767},
                  {0.5f, -1.0f, 32767.0f / 32768.0f}},
        InputCase{"U16", SampleFormat::U16, 1, {32768, 0}, {0.0f, -1.0f}},
        InputCase{"U8", SampleFormat::U8, 1, {128, 0, 192}, {0.0f, -1.0f, 0.5f}},
        InputCase{"I8", SampleFormat::I8, 1, {-128, 64}, {-1.0f, 0.5f}},
        InputCase{"I32", SampleFormat::I32, 1, {1073741824, -2147483648.0}, {0.5f, -1.0f}},
        InputCase{"F64", SampleFormat::F64, 1, {0.1}, {float(0.1)}},
        InputCase{"NoChannelsActAsOne", SampleFormat::F32, 0, {0.25, 0.75}, {0.25f, 0.75f}}),
    [](const auto& info) { return info.param.name; });

// The queue already holds one second at 44100 Hz (values 0..44099). Pushing 480 new samples drops
// the 480 oldest, so the front is now 480 and the back is the new -1.
TEST(AudioCallbacks, MicrophoneQueueKeepsTheNewestSecond) {
  StreamShared shared;
  for (int i = 0; i < 44100; ++i) shared.queue->samples.push_back(float(i));
  auto cb = input_callback(SampleFormat::F32, shared, 1, 44100);
  ASSERT_TRUE(cb);
  (*cb)(device_samples(SampleFormat::F32, std::vector<double>(480, -1.0)));
  ASSERT_EQ(shared.queue->samples.size(), 44100u);
  EXPECT_EQ(shared.queue->samples.front(), 480.0f);
  EXPECT_EQ(shared.queue->samples.back(), -1.0f);
}

// F32 stereo: 960 four-byte samples make 480 frames, and 512 samples make only 256 frames. A
// smaller buffer must not lower the recorded maximum.
TEST(AudioCallbacks, MaxFramesOnlyRises) {
  StreamShared shared;
  auto cb = output_callback(SampleFormat::F32, shared, 2);
  ASSERT_TRUE(cb);
  std::vector<std::byte> big(960 * 4), small(512 * 4);
  (*cb)(big);
  EXPECT_EQ(shared.max_frames->load(), 480u);
  (*cb)(small);
  EXPECT_EQ(shared.max_frames->load(), 480u);
}

// Each format outside the seven handled ones gets no callback in either direction. `format_name`
// labels which format failed.
TEST(AudioCallbacks, UnhandledFormatsHaveNoCallback) {
  StreamShared shared;
  for (SampleFormat f : {SampleFormat::I24, SampleFormat::U24, SampleFormat::U32,
                         SampleFormat::I64, SampleFormat::U64, SampleFormat::DsdU8,
                         SampleFormat::DsdU16, SampleFormat::DsdU32}) {
    EXPECT_FALSE(input_callback(f, shared, 1, 48000)) << format_name(f);
    EXPECT_FALSE(output_callback(f, shared, 1)) << format_name(f);
  }
}

// A fresh `StreamShared` for each kind keeps a flag set by one kind from passing for another. Only
// `Other` raises `failed`.
TEST(AudioCallbacks, OnlyOtherErrorsRaiseFailed) {
  for (StreamError::Kind kind :
       {StreamError::Rerouted, StreamError::RealtimeDenied, StreamError::Xrun}) {
    StreamShared shared;
    error_callback(shared)(StreamError{kind, "x"});
    EXPECT_FALSE(shared.failed->load()) << kind;
  }
  StreamShared shared;
  error_callback(shared)(StreamError{StreamError::Other, "x"});
  EXPECT_TRUE(shared.failed->load());
}

// A device of the test's making: its default configuration, whether it starts, and how many
// of its streams are alive.
class StubDevice : public Device {
 public:
  // The stub's defaults are stereo, 48 kHz, F32. Each case overwrites `config` before any stream
  // is opened.
  StreamConfig config{2, 48000, SampleFormat::F32};
  bool capture = true, play = true, start_fails = false;
  int alive = 0;

  const std::string& id() const override { return id_; }
  const std::string& name() const override { return id_; }
  bool can_capture() const override { return capture; }
  bool can_play() const override { return play; }
  base::Result<StreamConfig> default_input_config() const override { return config; }
  base::Result<StreamConfig> default_output_config() const override { return config; }
  // The stub ignores the configuration and the callbacks, so no data ever flows; only building and
  // starting are tested.
  base::Result<std::unique_ptr<Stream>> build_input_stream(const StreamConfig&, InputCallback,
                                                           ErrorCallback) override {
    return make();
  }
  base::Result<std::unique_ptr<Stream>> build_output_stream(const StreamConfig&, OutputCallback,
                                                            ErrorCallback) override {
    return make();
  }

 private:
  struct StubStream : Stream {
    StubDevice* d;
    // The constructor and destructor keep `alive` equal to the number of stub streams not yet
    // destroyed.
    explicit StubStream(StubDevice* dev) : d(dev) { ++d->alive; }
    ~StubStream() override { --d->alive; }
    base::Result<void> start() override {
      // The failure text is the one the layer reports when a start request cannot reach the
      // stream.
      if (d->start_fails) return base::fail(base::Error("Stream command channel closed"));
      return {};
    }
  };
  base::Result<std::unique_ptr<Stream>> make() {
    return std::unique_ptr<Stream>(new StubStream(this));
  }
  // `id()` and `name()` both return this one string.
  std::string id_ = "pulse:stub";
};

struct OpenCase {
  std::string name;
  StreamConfig config;
  bool capture, play, start_fails;
  std::string input_error, output_error;  // empty: opens
};
class OpenStream : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenStream, OpensOrRefuses) {
  const OpenCase& c = GetParam();
  StubDevice d;
  d.config = c.config;
  d.capture = c.capture;
  d.play = c.play;
  d.start_fails = c.start_fails;
  {
    auto in = open_input_stream(d);
    if (c.input_error.empty()) {
      ASSERT_TRUE(in) << in.error().display();
      EXPECT_EQ(in->rate, c.config.rate);
      EXPECT_FALSE(in->failed->load());
    } else {
      ASSERT_FALSE(in);
      EXPECT_EQ(in.error().display(), c.input_error);
    }
    auto out = open_output_stream(d);
    if (c.output_error.empty()) {
      ASSERT_TRUE(out) << out.error().display();
      EXPECT_EQ(out->rate, c.config.rate);
      // No buffer has been filled yet, so the largest frame count seen is still 0.
      EXPECT_EQ(out->max_frames->load(), 0u);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().display(), c.output_error);
    }
  }
  EXPECT_EQ(d.alive, 0);  // a stream that did not start was released
}

// Opens uses 44100 Hz I16 to show that the device's own rate is returned. RateZero uses F32 so the
// format check passes and the rate check is what fails. OneDirectionOnly refuses both directions.
// StartFails passes the start error through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenStream,
    ::testing::Values(
        OpenCase{"Opens", {2, 44100, SampleFormat::I16}, true, true, false, "", ""},
        OpenCase{"RateZero", {2, 0, SampleFormat::F32}, true, true, false,
                 "frecuencia de muestreo no válida: 0", "frecuencia de muestreo no válida: 0"},
        OpenCase{"I24", {2, 48000, SampleFormat::I24}, true, true, false,
                 "formato de muestra no admitido: I24", "formato de muestra no admitido: I24"},
        OpenCase{"OneDirectionOnly", {1, 48000, SampleFormat::F32}, false, false, false,
                 "Device does not support input", "Device does not support output"},
        OpenCase{"StartFails", {1, 48000, SampleFormat::F32}, true, true, true,
                 "Stream command channel closed", "Stream command channel closed"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace call::audio
