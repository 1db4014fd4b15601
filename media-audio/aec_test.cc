#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "media-audio/aec.h"

namespace media_audio {
namespace {

constexpr std::size_t kBlock = EchoCanceller::kBlock;

// A stand-in component that scales its input by 1/(mode + 2), so the output tells which
// mode's component processed it, and that can be told to fail.
class MarkingComponent : public AecComponent {
 public:
  // Off scales by 1/2, Low by 1/3, High by 1/4; fail_ points into the factory, so setting
  // fail_blocks later reaches components already made.
  MarkingComponent(NsMode mode, const bool* fail) : scale_(1.0f / float(int(mode) + 2)), fail_(fail) {}
  bool process(std::uint64_t, const float* in, float* out) override {
    if (*fail_) return false;
    for (std::size_t i = 0; i < kBlock; ++i) out[i] = in[i] * scale_;
    return true;
  }
  bool render(std::uint64_t, const float*) override { return !*fail_; }

 private:
  float scale_;
  const bool* fail_;
};

struct FakeFactory {
  // Counts every call, refused ones included.
  int calls = 0;
  bool refuse = false;        // the factory fails
  bool fail_blocks = false;   // the components fail every block
  AecFactory get() {
    return [this](NsMode mode) -> base::Result<std::unique_ptr<AecComponent>> {
      ++calls;
      if (refuse) return base::fail(base::Error("sin memoria"));
      return std::unique_ptr<AecComponent>(new MarkingComponent(mode, &fail_blocks));
    };
  }
};

std::vector<float> ramp() {
  std::vector<float> v(kBlock);
  // Runs from −0.2 to 0.279, so the last sample is non-zero and a scaled block differs from the
  // input.
  for (std::size_t i = 0; i < kBlock; ++i) v[i] = float(i) / 1000.0f - 0.2f;
  return v;
}

std::vector<float> run(EchoCanceller& aec, const std::vector<float>& in) {
  // Filled with 99 so that a block left unwritten shows.
  std::vector<float> out(kBlock, 99.0f);
  aec.process(in, out);
  return out;
}

TEST(EchoCancellerSeam, CreationFailureNamesTheCanceller) {
  FakeFactory f;
  f.refuse = true;
  auto aec = EchoCanceller::create(NsMode::Low, f.get());
  ASSERT_FALSE(aec);
  EXPECT_EQ(aec.error().message(), "cancelador de eco: sin memoria");
}

TEST(EchoCancellerSeam, WithoutComponentPassesThroughAndOnlyRecordsModes) {
  FakeFactory f;
  EchoCanceller aec = EchoCanceller::without_component(NsMode::Low, f.get());
  const auto in = ramp();
  EXPECT_EQ(run(aec, in), in);
  aec.render(in);
  // Succeeds without a component, and the factory is not called.
  EXPECT_TRUE(aec.set_mode(NsMode::High));
  EXPECT_EQ(aec.mode(), NsMode::High);
  EXPECT_EQ(f.calls, 0);
  EXPECT_EQ(run(aec, in), in);
}

TEST(EchoCancellerSeam, SameModeBuildsNothingAndAFailedRebuildKeepsTheOld) {
  FakeFactory f;
  auto made = EchoCanceller::create(NsMode::Low, f.get());
  ASSERT_TRUE(made);
  EchoCanceller& aec = *made;
  EXPECT_EQ(f.calls, 1);
  EXPECT_TRUE(aec.set_mode(NsMode::Low));
  EXPECT_EQ(f.calls, 1);

  f.refuse = true;
  auto r = aec.set_mode(NsMode::High);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cancelador de eco: sin memoria");
  EXPECT_EQ(aec.mode(), NsMode::Low);
  EXPECT_FLOAT_EQ(run(aec, ramp())[kBlock - 1], ramp()[kBlock - 1] / 3.0f);  // Low's component

  f.refuse = false;
  EXPECT_TRUE(aec.set_mode(NsMode::Off));
  // Three calls: create, the refused High and Off; Off's component halves the block.
  EXPECT_EQ(f.calls, 3);
  EXPECT_FLOAT_EQ(run(aec, ramp())[kBlock - 1], ramp()[kBlock - 1] / 2.0f);
}

TEST(EchoCancellerSeam, AFailingBlockPassesThrough) {
  FakeFactory f;
  auto aec = EchoCanceller::create(NsMode::Low, f.get());
  ASSERT_TRUE(aec);
  // Set after creation: the component reads the flag through its pointer on every block.
  f.fail_blocks = true;
  const auto in = ramp();
  EXPECT_EQ(run(*aec, in), in);
}

// The real component ---------------------------------------------------------------------

// Runs `cmd`; true on exit status 0.
bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

class EchoCancellerReal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps the directories of parallel runs apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("aec-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const std::string wav = (dir_ / "speech.wav").string();
    const std::string raw = (dir_ / "speech.f32").string();
    const std::string text =
        "The quarterly report is ready for review. Please read the summary before the meeting "
        "on Thursday, and send your comments to the whole team. We will discuss the budget, "
        "the hiring plan and the schedule for the next release of the product.";
    // 8 s of speech, 48 kHz mono 32-bit float, made here by independent tools.
    ASSERT_TRUE(sh("espeak-ng -s 150 -w '" + wav + "' '" + text + "' 2>/dev/null"));
    // sox resamples to 48 kHz mono 32-bit float raw samples and cuts at 8 s; speech shorter than
    // that fails the read check below.
    ASSERT_TRUE(sh("sox '" + wav + "' -r 48000 -c 1 -b 32 -e floating-point -t raw '" + raw +
                   "' trim 0 8"));
    std::ifstream in(raw, std::ios::binary);
    speech_.resize(8 * 48000);
    in.read(reinterpret_cast<char*>(speech_.data()), std::streamsize(speech_.size() * 4));
    ASSERT_EQ(in.gcount(), std::streamsize(speech_.size() * 4));
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  static EchoCanceller make(NsMode mode) {
    auto aec = EchoCanceller::create(mode);
    EXPECT_TRUE(aec) << aec.error().display();
    // EXPECT rather than ASSERT, since gtest's ASSERT macros need a void function.
    return std::move(*aec);
  }

  // Energies of near end and output over [from_s, to_s), far end rendered block by block.
  struct Energies {
    double near = 0, out = 0;
  };
  static Energies run_blocks(EchoCanceller& aec, const std::vector<float>& far,
                             const std::vector<float>& near, double from_s, double to_s,
                             bool* changed = nullptr) {
    Energies e;
    std::vector<float> out(kBlock);
    // Only whole blocks run: 8 s at 48 kHz is 384000 samples, exactly 800 blocks.
    for (std::size_t at = 0; at + kBlock <= near.size(); at += kBlock) {
      // The far block is rendered before the capture block of the same time, the order an audio
      // thread would keep.
      aec.render(std::span(far).subspan(at, kBlock));
      const auto in = std::span(near).subspan(at, kBlock);
      aec.process(in, out);
      // t is the block's start, so the block at sample 240000 (5.0 s) is the first measured in a 5
      // to 8 s window.
      const double t = double(at) / 48000.0;
      // Checked on every block, inside the window or not.
      if (changed && !std::equal(out.begin(), out.end(), in.begin())) *changed = true;
      if (t < from_s || t >= to_s) continue;
      for (std::size_t i = 0; i < kBlock; ++i) {
        e.near += double(in[i]) * in[i];
        e.out += double(out[i]) * out[i];
      }
    }
    return e;
  }

  static inline std::filesystem::path dir_;
  static inline std::vector<float> speech_;
};

TEST_F(EchoCancellerReal, RemovesTheSpeakersEcho) {
  // The microphone hears the speaker 40 ms later at half amplitude, and nothing else.
  std::vector<float> near(speech_.size(), 0.0f);
  // 1920 samples is 40 ms at 48 kHz; the first 1920 stay silent.
  for (std::size_t i = 1920; i < near.size(); ++i) near[i] = 0.5f * speech_[i - 1920];
  EchoCanceller aec = make(NsMode::Low);
  const Energies e = run_blocks(aec, speech_, near, 5.0, 8.0);
  // An output energy a tenth of the near energy gives 10 dB, the threshold below; the max keeps
  // the logarithm finite when the output is silent.
  const double erle = 10 * std::log10(e.near / std::max(e.out, 1e-20));
  ASSERT_GT(e.near / (3 * 48000), 1e-4);  // speech (above −40 dBFS) fills the measured seconds
  RecordProperty("erle_db", std::to_string(erle));
  std::printf("echo return loss enhancement over 5–8 s: %.1f dB\n", erle);
  EXPECT_GE(erle, 10.0);
}

TEST_F(EchoCancellerReal, HighSuppressesNoiseMoreThanOff) {
  // A fixed seed makes the noise, and the measured figure, the same on every run.
  std::mt19937 rng(7);
  // White noise at −40 dBFS RMS: uniform in ±a has RMS a/√3.
  const float a = 0.01f * std::sqrt(3.0f);
  std::uniform_real_distribution<float> u(-a, a);
  std::vector<float> noise(4 * 48000);
  for (float& x : noise) x = u(rng);
  // A silent far end leaves no echo to remove, so only noise suppression and gain control act on
  // the noise.
  const std::vector<float> silence(noise.size(), 0.0f);

  EchoCanceller off = make(NsMode::Off);
  bool changed = false;
  const Energies e_off = run_blocks(off, silence, noise, 2.0, 4.0, &changed);
  EchoCanceller high = make(NsMode::High);
  const Energies e_high = run_blocks(high, silence, noise, 2.0, 4.0);
  // 6 dB means high mode leaves at most a quarter of the noise energy that off mode does.
  const double gain_db = 10 * std::log10(e_off.out / std::max(e_high.out, 1e-20));
  RecordProperty("noise_reduction_db", std::to_string(gain_db));
  std::printf("mode high leaves %.1f dB less noise than mode off over 2–4 s\n", gain_db);
  EXPECT_GE(gain_db, 6.0);
  EXPECT_TRUE(changed);  // mode off still filters and controls the gain
}

}  // namespace
}  // namespace media_audio
