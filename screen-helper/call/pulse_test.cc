/*
 * Tests pulse_host against private servers started by helper_testing::PulseServer. The
 * expectations assume two null sinks, test_spk and test_mic, with their monitors. The playback
 * case sends a 440 Hz sine through the speaker stream, records the sink's monitor with parec and
 * checks the tone's purity and the size of the stream's requests. The capture case plays a
 * sox-made 1 kHz sine into test_mic and checks its level as read from the monitor. The remaining
 * cases use servers of their own: a 24-bit sink is refused, killing the server fails a running
 * stream, and no server means a host without devices.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "screen-helper/call/audio_lookup.h"
#include "screen-helper/call/audio_streams.h"
#include "screen-helper/call/pulse.h"
#include "screen-helper/testing/pulse_server.h"
#include "screen-helper/testing/spawn.h"

namespace call::audio {
namespace {

using namespace std::chrono_literals;

std::map<std::string, std::string> names_of(const std::vector<DevicePtr>& devices) {
  // A map keyed by id, so comparisons do not depend on the order the server lists devices in.
  std::map<std::string, std::string> out;
  for (const DevicePtr& d : devices) out[d->id()] = d->name();
  return out;
}

// The power of `f` Hz in `x` (Goertzel).
double goertzel(const std::vector<float>& x, double f, double rate) {
  // k = 2·cos(2πf/rate); for 440 Hz at 48000 Hz that is about 1.9967. The result is compared only
  // as a ratio between frequencies.
  const double k = 2 * std::cos(2 * std::numbers::pi * f / rate);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s = v + k * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

double rms(const std::vector<float>& x) {
  double sum = 0;
  for (float v : x) sum += double(v) * v;
  // An empty vector would divide by zero; the caller's window always holds 22050 samples.
  return std::sqrt(sum / double(x.size()));
}

std::filesystem::path temp_folder(const std::string& name) {
  // The pid suffix keeps concurrent test processes apart; the folder is created if missing.
  auto p = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(p);
  return p;
}

// One private server for the cases that only use it.
class PulseHostTest : public ::testing::Test {
 protected:
  // One server for the whole suite, made before its first case and deleted after its last.
  static void SetUpTestSuite() { server_ = new helper_testing::PulseServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static inline helper_testing::PulseServer* server_ = nullptr;
};

TEST_F(PulseHostTest, ListsSourcesAndSinksWithTheirDescriptions) {
  const auto inputs = names_of(pulse_host().input_devices());
  const auto outputs = names_of(pulse_host().output_devices());
  // Whole maps are compared, so the shared server must hold no other device.
  EXPECT_EQ(inputs, (std::map<std::string, std::string>{
                        {"pulse:test_mic.monitor", "Monitor of Null Output"},
                        {"pulse:test_spk.monitor", "Monitor of Null Output"}}));
  EXPECT_EQ(outputs, (std::map<std::string, std::string>{{"pulse:test_spk", "Null Output"},
                                                         {"pulse:test_mic", "Null Output"}}));
  DevicePtr mic = pulse_host().device("pulse:test_mic.monitor");
  ASSERT_TRUE(mic);
  EXPECT_TRUE(mic->can_capture());
  EXPECT_FALSE(mic->can_play());
  auto config = mic->default_input_config();
  ASSERT_TRUE(config) << config.error().display();
  EXPECT_EQ(*config, (StreamConfig{2, 44100, SampleFormat::I16}));
}

TEST_F(PulseHostTest, DefaultsResolve) {
  // Both an absent name and "default" resolve to the server's defaults here.
  auto mic = find_device(pulse_host(), std::nullopt, Direction::Input);
  ASSERT_TRUE(mic) << mic.error().display();
  EXPECT_EQ((*mic)->id(), "pulse:test_mic.monitor");
  auto spk = find_device(pulse_host(), "default", Direction::Output);
  ASSERT_TRUE(spk) << spk.error().display();
  EXPECT_EQ((*spk)->id(), "pulse:test_spk");
  auto gone = find_device(pulse_host(), "pulse:nope", Direction::Output);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), "no existe el dispositivo «pulse:nope»");
}

TEST_F(PulseHostTest, PlaysASineThatTheSinkMonitorHears) {
  DevicePtr spk = pulse_host().device("pulse:test_spk");
  ASSERT_TRUE(spk);
  auto out = open_output_stream(*spk);
  ASSERT_TRUE(out) << out.error().display();
  ASSERT_EQ(out->rate, 48000u);

  // The speaker's queue is kept half a second ahead, as the audio thread keeps its ring.
  std::atomic<bool> stop_feed = false;
  // Keeps 24000 samples, half a second at 48000 Hz, in the queue; n carries on across refills, so
  // the sine has no phase jumps.
  std::thread feeder([&] {
    std::size_t n = 0;
    while (!stop_feed) {
      {
        std::lock_guard lock(out->queue->mutex);
        while (out->queue->samples.size() < 24000) {
          out->queue->samples.push_back(
              0.5f * float(std::sin(2 * std::numbers::pi * 440.0 * double(n++) / 48000.0)));
        }
      }
      std::this_thread::sleep_for(10ms);
    }
  });

  const auto dir = temp_folder("pulse-playback");
  const std::string rec = (dir / "rec.f32").string();
  // parec records the sink's monitor as mono float32 at 48000 Hz for the five seconds below.
  const pid_t parec = server_->start(
      {"sh", "-c",
       "exec parec -d test_spk.monitor --raw --format=float32le --channels=1 --rate=48000 > '" +
           rec + "'"});
  ASSERT_GT(parec, 0);
  std::this_thread::sleep_for(5s);
  helper_testing::stop(parec);
  stop_feed = true;
  feeder.join();

  std::ifstream in(rec, std::ios::binary);
  std::vector<float> all;
  for (float v; in.read(reinterpret_cast<char*>(&v), 4);) all.push_back(v);
  std::filesystem::remove_all(dir);
  // More than two seconds must have been recorded, so the last second is taken after start-up
  // buffering.
  ASSERT_GT(all.size(), 48000u * 2);
  // The last second: past the server's start-up buffering.
  const std::vector<float> last(all.end() - 48000, all.end());
  const double p440 = goertzel(last, 440, 48000);
  const double p400 = goertzel(last, 400, 48000);
  const double p480 = goertzel(last, 480, 48000);
  // A 20 dB margin means the 440 Hz bin holds at least 100 times the power of the neighbouring 400
  // and 480 Hz bins.
  EXPECT_GE(10 * std::log10(p440 / p400), 20.0);
  EXPECT_GE(10 * std::log10(p440 / p480), 20.0);
  EXPECT_FALSE(out->failed->load());
  EXPECT_GT(out->max_frames->load(), 0u);
  // A call cannot wait on the server's default two seconds: no request is larger than 50 ms.
  EXPECT_LE(out->max_frames->load(), 2400u);
  RecordProperty("max_frames", std::to_string(out->max_frames->load()));
}

TEST_F(PulseHostTest, RecordsWhatIsPlayedIntoTheSink) {
  DevicePtr mic = pulse_host().device("pulse:test_mic.monitor");
  ASSERT_TRUE(mic);
  auto in = open_input_stream(*mic);
  ASSERT_TRUE(in) << in.error().display();
  ASSERT_EQ(in->rate, 44100u);

  const auto dir = temp_folder("pulse-capture");
  const std::string wav = (dir / "sine.wav").string();
  // A 1 kHz sine at amplitude 0.5, made by sox: RMS 0.5/√2.
  ASSERT_EQ(helper_testing::run({"sox", "-n", "-r", "44100", "-c", "1", "-b", "16", wav, "synth",
                                 "6", "sine", "1000", "vol", "0.5"}),
            0);
  const pid_t player = server_->start({"pacat", "-d", "test_mic", wav, "--file-format=wav"});
  ASSERT_GT(player, 0);
  std::vector<float> got;
  // Polls for five seconds, moving and clearing the stream's queue every 50 ms.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(in->queue->mutex);
    got.insert(got.end(), in->queue->samples.begin(), in->queue->samples.end());
    in->queue->samples.clear();
  }
  helper_testing::stop(player);
  std::filesystem::remove_all(dir);

  // The middle of the loud part.
  std::size_t first = 0, last = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::fabs(got[i]) > 0.1f) {
      if (!first) first = i;
      last = i;
    }
  }
  // More than 44100 samples, one second, must be loud; this also keeps mid at least 22050 past
  // first, so the window below stays inside got.
  ASSERT_GT(last - first, 44100u) << "samples " << got.size();
  const std::size_t mid = (first + last) / 2;
  // 11025 samples each side of mid: half a second in all at 44100 Hz.
  const std::vector<float> window(got.begin() + std::ptrdiff_t(mid - 11025),
                                  got.begin() + std::ptrdiff_t(mid + 11025));
  const double want = 0.5 / std::numbers::sqrt2;
  // The target is 0.5/√2 ≈ 0.354, and the level must be within ±1 dB of it.
  EXPECT_NEAR(20 * std::log10(rms(window) / want), 0.0, 1.0);
  EXPECT_FALSE(in->failed->load());
}

// A server of its own: the sink it adds would show in the shared server's lists.
TEST(PulseHostAlone, RefusesA24BitDevice) {
  helper_testing::PulseServer server;
  // Adds a sink "deep" in s24le, along with its monitor; both are found, and only opening them
  // fails.
  ASSERT_EQ(server.run({"pactl", "load-module", "module-null-sink", "sink_name=deep",
                        "format=s24le"}),
            0);
  DevicePtr spk = pulse_host().device("pulse:deep");
  ASSERT_TRUE(spk);
  auto out = open_output_stream(*spk);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "formato de muestra no admitido: I24");
  DevicePtr monitor = pulse_host().device("pulse:deep.monitor");
  ASSERT_TRUE(monitor);
  auto in = open_input_stream(*monitor);
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().display(), "formato de muestra no admitido: I24");
}

TEST(PulseHostGone, KillingTheServerFailsARunningStream) {
  helper_testing::PulseServer server;
  DevicePtr spk = pulse_host().device("pulse:test_spk");
  ASSERT_TRUE(spk);
  auto out = open_output_stream(*spk);
  ASSERT_TRUE(out) << out.error().display();
  std::this_thread::sleep_for(200ms);
  ASSERT_FALSE(out->failed->load());
  // The stream's failed flag must turn true within one second of the kill.
  server.kill_now();
  const auto until = std::chrono::steady_clock::now() + 1s;
  while (!out->failed->load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(out->failed->load());
}

TEST(PulseHostGone, NoServerIsAHostWithoutDevices) {
  const auto dir = temp_folder("pulse-none");
  // Nothing listens at this path in a fresh folder, so a new connection fails and the host lists
  // nothing.
  setenv("PULSE_SERVER", ("unix:" + (dir / "native").string()).c_str(), 1);
  EXPECT_TRUE(pulse_host().input_devices().empty());
  EXPECT_TRUE(pulse_host().output_devices().empty());
  auto mic = find_device(pulse_host(), std::nullopt, Direction::Input);
  ASSERT_FALSE(mic);
  EXPECT_EQ(mic.error().display(), "no hay micrófono");
  // An empty name resolves like a default and gives the same "no device" error.
  auto spk = find_device(pulse_host(), "", Direction::Output);
  ASSERT_FALSE(spk);
  EXPECT_EQ(spk.error().display(), "no hay altavoz");
  unsetenv("PULSE_SERVER");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace call::audio
