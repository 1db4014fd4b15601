// The bit rate of the real encoders over ten seconds of a picture no encoder can predict.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "screen-helper/codec/mf_encoder.h"
#include "screen-helper/codec/oh264.h"
#include "screen-helper/codec/testing/codec_testing.h"

namespace h264_rate_test {

using codec_testing::image_of;
using codec_testing::ScopedEnv;

// OpenH264's rate control reads the pictures' timestamps, which come from a clock: stepped by a
// frame's 33 ms here, as mf-sw's come from the frame count, a slow machine leaves the rate alone.
std::chrono::steady_clock::time_point g_now;

class H264Rate : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    g_now = std::chrono::steady_clock::now();
    codec::oh264::set_clock_for_testing([] { return g_now; });
  }
  void TearDown() override { codec::oh264::set_clock_for_testing(nullptr); }
  ScopedEnv library_{codec::oh264::kLibraryVariable, DEBIAN_OPENH264};
};

// A gradient that moves, under ±16 levels of noise that no encoder can predict: each frame
// reads a pool of random levels from a random place far from the last one (beyond any motion
// search), so its noise is fresh.
class NoisyGradient {
 public:
  NoisyGradient(std::uint32_t w, std::uint32_t h) : w_(w), h_(h), pool_(std::size_t{w} * h * 4) {
    for (auto& v : pool_) v = static_cast<std::int8_t>(static_cast<int>(next() % 33) - 16);
  }
  std::vector<std::uint8_t> frame(int f) {
    std::vector<std::uint8_t> px(std::size_t{w_} * h_ * 4);
    const std::size_t offset = next() % (pool_.size() - std::size_t{w_} * h_);
    const std::int8_t* noise = pool_.data() + offset;
    for (std::uint32_t y = 0; y < h_; ++y) {
      for (std::uint32_t x = 0; x < w_; ++x) {
        const int base = static_cast<int>((x + 2 * y + 6 * static_cast<std::uint32_t>(f)) % 512) / 2;
        const int v = std::clamp(base + noise[std::size_t{y} * w_ + x], 0, 255);
        std::uint8_t* p = px.data() + (std::size_t{y} * w_ + x) * 4;
        p[0] = static_cast<std::uint8_t>(255 - v);
        p[1] = static_cast<std::uint8_t>(v);
        p[2] = static_cast<std::uint8_t>(v / 2 + 60);
        p[3] = 255;
      }
    }
    return px;
  }

 private:
  std::uint64_t next() {
    seed_ = seed_ * 6364136223846793005ull + 1442695040888963407ull;
    return seed_ >> 33;
  }
  std::uint32_t w_, h_;
  std::uint64_t seed_ = 7;
  std::vector<std::int8_t> pool_;
};

TEST_P(H264Rate, FollowsSetBitrate) {
  auto enc = codec_testing::open_encoder_named(GetParam(), codec_testing::encode_params(1280, 720, 30, 1000));
  ASSERT_TRUE(enc);
  NoisyGradient pictures(1280, 720);
  std::uint64_t first_second = 0, later = 0;
  for (int i = 0; i < 300; ++i) {
    if (i == 30) enc->set_bitrate(2500);
    const auto px = pictures.frame(i);
    g_now += std::chrono::milliseconds(33);
    auto f = enc->encode(image_of(px, 1280, 720), false);
    ASSERT_TRUE(f) << f.error().display();
    const std::size_t bytes = *f ? (*f)->data.size() : 0;
    if (i < 30) first_second += bytes;
    if (i >= 90) later += bytes;
  }
  const double early_rate = first_second * 8.0;  // bit/s over one second
  const double later_rate = later * 8.0 / 7.0;   // seconds 3 to 10
  RecordProperty("early_bps", std::to_string(early_rate));
  RecordProperty("later_bps", std::to_string(later_rate));
  EXPECT_GE(later_rate, 1.8 * early_rate) << early_rate << " then " << later_rate;
  if (GetParam() == "mf-sw") {
    EXPECT_NEAR(later_rate, 2.5e6, 0.5e6);
  }
}

INSTANTIATE_TEST_SUITE_P(Encoders, H264Rate, ::testing::Values("openh264", "mf-sw"));

}  // namespace h264_rate_test
