// Whole streams through the real encoders, read back by ffprobe and by the decoders.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "screen-helper/codec/mf_decoder.h"
#include "screen-helper/codec/mf_encoder.h"
#include "screen-helper/codec/oh264.h"
#include "screen-helper/codec/testing/codec_testing.h"

namespace h264_stream_test {

using codec::EncodeParams;
using codec::Encoder;
using codec_testing::command_output;
using codec_testing::image_of;
using codec_testing::moving_picture;
using codec_testing::ScopedEnv;

// Every stream here runs at 30 frames a second.
EncodeParams stream_params(std::uint32_t w, std::uint32_t h, std::uint32_t kbps) {
  return codec_testing::encode_params(w, h, 30, kbps);
}

// Each test runs with the OpenH264 library variable set to DEBIAN_OPENH264 for the life of the
// fixture.
class H264Stream : public ::testing::TestWithParam<std::string> {
 protected:
  ScopedEnv library_{codec::oh264::kLibraryVariable, DEBIAN_OPENH264};
};

// Frames 0–39 are 1280 × 720 and frames 40–59 are 1920 × 1080, with a key frame forced at 30;
// every call must return a frame, and only 0, 30 and 40 may be key frames, so the change of size
// must itself start with one.
TEST_P(H264Stream, KeyFramesAtTheStartTheForcedOneAndTheSizeChange) {
  auto enc = codec_testing::open_encoder_named(GetParam(), stream_params(1280, 720, 2000));
  ASSERT_TRUE(enc);
  const std::string path = codec_testing::temp_path(GetParam() + ".h264");
  {
    // The inner scope closes the file before ffprobe reads it.
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 60; ++i) {
      const std::uint32_t w = i < 40 ? 1280 : 1920, h = i < 40 ? 720 : 1080;
      const auto px = moving_picture(w, h, i);
      auto f = enc->encode(image_of(px, w, h), i == 30);
      ASSERT_TRUE(f) << f.error().display();
      ASSERT_TRUE(*f) << "frame " << i;
      EXPECT_EQ((*f)->key, i == 0 || i == 30 || i == 40) << "frame " << i;
      out.write(reinterpret_cast<const char*>((*f)->data.data()), static_cast<std::streamsize>((*f)->data.size()));
    }
  }
  // ffprobe prints one line per frame as "key_frame,width,height", so 60 lines are compared with
  // what the encoder reported.
  std::istringstream frames(
      command_output("ffprobe -v error -show_entries frame=key_frame,width,height -of csv=p=0 " + path));
  std::vector<std::string> lines;
  for (std::string line; std::getline(frames, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 60u);
  for (int i = 0; i < 60; ++i) {
    const char* size = i < 40 ? "1280,720" : "1920,1080";
    const bool key = i == 0 || i == 30 || i == 40;
    EXPECT_EQ(lines[i], std::string(key ? "1," : "0,") + size) << "line " << i + 1;
  }
  // The file must hold a single H.264 stream without B-frames.
  EXPECT_EQ(command_output("ffprobe -v error -show_entries stream=codec_name,has_b_frames -of csv=p=0 " + path),
            "h264,0\n");
  if (GetParam() == "mf-sw") {
    EXPECT_EQ(command_output("ffprobe -v error -show_entries stream=profile -of csv=p=0 " + path), "Main\n");
  }
  std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Encoders, H264Stream, ::testing::Values("openh264", "mf-sw"));

// Each of eight threads opens its own two encoders and two decoders and decodes every access unit
// right after encoding it, so each frame must yield a picture at once; failures are counted in an
// atomic because the threads report them concurrently.
TEST(H264Threads, EncodersAndDecodersOnEightThreadsAtOnce) {
  ScopedEnv library(codec::oh264::kLibraryVariable, DEBIAN_OPENH264);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      const auto fail = [&](const std::string& what) {
        ++failures;
        ADD_FAILURE() << "thread " << t << ": " << what;
      };
      auto oh = codec::oh264::open_encoder(stream_params(160, 120, 300));
      auto sw = codec::mf::open_encoder(stream_params(160, 120, 300), /*software=*/true);
      auto mf_dec = codec::mf::open_decoder();
      auto oh_dec = codec::oh264::open_decoder();
      // Returning the result of `fail` ends this thread's work at its first failure.
      if (!oh || !sw || !mf_dec || !oh_dec) return fail("an opening failed");
      for (int i = 0; i < 5; ++i) {
        const auto px = moving_picture(160, 120, i + t);
        auto a = (*oh)->encode(image_of(px, 160, 120), false);
        auto b = (*sw)->encode(image_of(px, 160, 120), false);
        if (!a || !*a || !b || !*b) return fail("an encoding failed");
        auto pa = (*oh_dec)->decode((*a)->data);
        auto pb = (*mf_dec)->decode((*b)->data);
        if (!pa || !*pa || !pb || !*pb) return fail("a decoding failed");
        // Checks the width from the OpenH264 decoder and the height from the other decoder.
        if ((*pa)->width != 160 || (*pb)->height != 120) return fail("a picture of another size");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Debian's library defines a GNU unique symbol, which makes the loader keep it for the rest of
  // the process once loaded: that every instance is released is checked with the stand-in
  // (FakeOpenH264.EveryInstanceIsReleased).
}

}  // namespace h264_stream_test
