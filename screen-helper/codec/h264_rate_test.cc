// The bit rate of the real encoders over ten seconds of a picture no encoder can predict.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "screen-helper/codec/mf_encoder.h"
#include "screen-helper/codec/oh264.h"
#include "screen-helper/codec/testing/codec_testing.h"

namespace h264_rate_test {

using codec::EncodeParams;
using codec::Encoder;
using codec_testing::image_of;
using codec_testing::ScopedEnv;

std::unique_ptr<Encoder> open_named(const std::string& name, std::uint32_t kbps) {
  EncodeParams p;
  p.width = 1280;
  p.height = 720;
  p.fps = 30;
  p.kbps = kbps;
  auto e = name == "openh264" ? codec::oh264::open_encoder(p) : codec::mf::open_encoder(p, /*software=*/true);
  EXPECT_TRUE(e) << e.error().display();
  return e ? std::move(*e) : nullptr;
}

class H264Rate : public ::testing::TestWithParam<std::string> {
 protected:
  ScopedEnv library_{codec::oh264::kLibraryVariable, DEBIAN_OPENH264};
};

// A gradient that moves, under noise drawn anew for every frame, so that no encoder can meet a
// rate by repeating itself.
std::vector<std::uint8_t> noisy_gradient(std::uint32_t w, std::uint32_t h, int frame, std::uint32_t& seed) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const int noise = static_cast<int>((seed >> 24) % 33) - 16;
      const int base = static_cast<int>((x + 2 * y + 6 * static_cast<std::uint32_t>(frame)) % 512) / 2;
      std::uint8_t* p = px.data() + (std::size_t{y} * w + x) * 4;
      const auto v = [&](int shift) { return static_cast<std::uint8_t>(std::clamp(base + shift + noise, 0, 255)); };
      p[0] = v(-20);
      p[1] = v(0);
      p[2] = v(20);
      p[3] = 255;
    }
  }
  return px;
}

TEST_P(H264Rate, FollowsSetBitrate) {
  auto enc = open_named(GetParam(), 1000);
  ASSERT_TRUE(enc);
  std::uint32_t seed = 7;
  std::uint64_t first_second = 0, later = 0;
  for (int i = 0; i < 300; ++i) {
    if (i == 30) enc->set_bitrate(2500);
    const auto px = noisy_gradient(1280, 720, i, seed);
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
