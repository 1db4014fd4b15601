// The call engine on a private PulseAudio server: the speaker test tone recorded from the
// speaker's monitor, speech played into the microphone leaving as loud voice packets, and the
// server's death reported for both directions while the call goes on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "screen-helper/testing/helper_process.h"
#include "screen-helper/testing/pulse_server.h"
#include "screen-helper/testing/spawn.h"

namespace call {
namespace {

using namespace std::chrono_literals;
using helper_testing::HelperProcess;
using helper_testing::TestRecord;
using Clock = std::chrono::steady_clock;

// Goertzel recurrence: the result is the squared magnitude of x at frequency f, so only ratios
// between calls on the same window mean anything. With 2400 samples at 48000 Hz a bin is 20 Hz
// wide, which puts 400, 440 and 480 Hz in bins 20, 22 and 24.
double goertzel(std::span<const float> x, double f, double rate) {
  const double k = 2 * std::cos(2 * std::numbers::pi * f / rate);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s = v + k * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

std::filesystem::path temp_folder(const std::string& name) {
  // The process id in the name keeps concurrent test processes apart, and the caller removes the
  // folder when it is done.
  auto p = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(p);
  return p;
}

std::string text_of(const TestRecord& r) { return std::string(r.payload.begin(), r.payload.end()); }

HelperProcess::Env env_for(const helper_testing::PulseServer& server) {
  // PULSE_SERVER sends both directions of the call to the private server.
  return {{"VOKRA_SCREEN_VAAPI_DEVICE", "/nonexistent"}, {"PULSE_SERVER", server.address()}};
}

// Reads records until `pred` holds for one; false at the deadline.
template <class Pred>
bool read_until(HelperProcess& h, Clock::duration within, Pred pred) {
  const auto until = Clock::now() + within;
  while (Clock::now() < until) {
    auto r = h.read_record(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
    // An empty read, whether nothing came in the time left or the stream ended, gives up at once
    // instead of polling again.
    if (!r) return false;
    if (pred(*r)) return true;
  }
  return false;
}

bool is_ready(const TestRecord& r) {
  return r.kind == 2 && text_of(r).find(R"("ev":"ready")") != std::string::npos;
}

TEST(CallSoundTest, TestSpeakerPlaysOneSecondOf440Hz) {
  helper_testing::PulseServer server;
  HelperProcess h({"call", "--fake", "--cam", "off"}, env_for(server));
  ASSERT_TRUE(read_until(h, 8s, is_ready));
  const auto dir = temp_folder("call-tone");
  const std::string rec = (dir / "rec.f32").string();
  // parec records the speaker's monitor as raw mono 32-bit floats at 48000 Hz, the layout read
  // back below. Because of exec the returned pid is the recorder itself, so stopping it ends the
  // recording.
  const pid_t parec = server.start(
      {"sh", "-c",
       "exec parec -d test_spk.monitor --raw --format=float32le --channels=1 --rate=48000 > '" +
           rec + "'"});
  ASSERT_GT(parec, 0);
  // Gives the recorder time to start before the tone is asked for; the 2.5 s sleep then covers the
  // one-second tone plus start-up delays.
  std::this_thread::sleep_for(700ms);
  const std::string cmd = R"({"cmd":"test_speaker"})";
  ASSERT_TRUE(h.write_record(2, std::vector<std::uint8_t>(cmd.begin(), cmd.end())));
  std::this_thread::sleep_for(2500ms);
  helper_testing::stop(parec);

  std::ifstream in(rec, std::ios::binary);
  std::vector<float> all;
  // Reads 4 bytes per sample; a trailing partial sample ends the loop and is dropped.
  for (float v; in.read(reinterpret_cast<char*>(&v), 4);) all.push_back(v);
  std::filesystem::remove_all(dir);
  // 50 ms windows: 400, 440 and 480 Hz fall on whole bins.
  constexpr std::size_t kWindow = 2400;
  int tone_windows = 0;
  for (std::size_t at = 0; at + kWindow <= all.size(); at += kWindow) {
    const std::span<const float> w(all.data() + at, kWindow);
    const double p440 = goertzel(w, 440, 48000);
    // Windows with little energy at 440 Hz are skipped. A window only counts if 440 Hz also beats
    // 400 and 480 Hz by 20 dB, which is 100 times the power, so noise or a wrong pitch is not
    // counted.
    if (p440 < 1000) continue;
    if (10 * std::log10(p440 / goertzel(w, 400, 48000)) >= 20 &&
        10 * std::log10(p440 / goertzel(w, 480, 48000)) >= 20) {
      ++tone_windows;
    }
  }
  // Each counted window is 0.05 s, so for example 20 windows give 1.0 s.
  const double seconds = tone_windows * 0.05;
  // A loaded machine can starve the sound server for a few windows; a tone that is missing,
  // wrong or far too long still fails.
  EXPECT_GE(seconds, 0.6);
  EXPECT_LE(seconds, 1.2);
}

TEST(CallSoundTest, SpeechLeavesAsLoudPacketsAndAServerDeathIsReported) {
  helper_testing::PulseServer server;
  // The microphone is the monitor of the test_mic sink, so whatever pacat plays into test_mic
  // reaches the call as microphone input.
  HelperProcess h({"call", "--mic", "pulse:test_mic.monitor", "--cam", "off"}, env_for(server));
  ASSERT_TRUE(read_until(h, 8s, is_ready));
  const auto dir = temp_folder("call-speech");
  const std::string wav = (dir / "speech.wav").string();
  ASSERT_EQ(helper_testing::run({"espeak-ng", "-w", wav,
                                 "The quick brown fox jumps over the lazy dog, twice over, "
                                 "and then once more for good measure."}),
            0);
  const std::string send = R"({"cmd":"send","on":true})";
  ASSERT_TRUE(h.write_record(2, std::vector<std::uint8_t>(send.begin(), send.end())));
  const pid_t player = server.start({"pacat", "-d", "test_mic", wav, "--file-format=wav"});
  ASSERT_GT(player, 0);
  int loudest = 0;
  EXPECT_TRUE(read_until(h, 6s, [&](const TestRecord& r) {
    // Only kind-3 records of at least 13 bytes are examined, with byte 12 taken as the level; the
    // wait ends as soon as any record reaches 40.
    if (r.kind == 3 && r.payload.size() >= 13) loudest = std::max<int>(loudest, r.payload[12]);
    return loudest >= 40;
  })) << "loudest level " << loudest;
  helper_testing::stop(player);
  std::filesystem::remove_all(dir);

  server.kill_now();
  bool mic_gone = false, spk_gone = false;
  // The two errors may arrive in either order, so each flag stays set once seen, and the wait ends
  // when both are set.
  EXPECT_TRUE(read_until(h, 3s, [&](const TestRecord& r) {
    const std::string t = text_of(r);
    mic_gone |= t == R"({"ev":"error","msg":"el micrófono ha dejado de funcionar","what":"mic"})";
    spk_gone |= t == R"({"ev":"error","msg":"el altavoz ha dejado de funcionar","what":"spk"})";
    return mic_gone && spk_gone;
  }));
  // A stats event after the errors shows that the call loop is still running without its sound
  // server.
  EXPECT_TRUE(read_until(h, 3s, [](const TestRecord& r) {
    return r.kind == 2 && text_of(r).find(R"("ev":"stats")") != std::string::npos;
  }));
}

}  // namespace
}  // namespace call
