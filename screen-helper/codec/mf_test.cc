/*
 * Tests the mf encoders and decoder against each other: the software encoder makes the streams
 * that the decoder reads back, so no GPU is involved. Coverage includes encoder naming from vendor
 * strings and the hardware path's failure without a render node. It also covers sample times, the
 * even-size and re-opening rules, the shape and lifetime of decoded NV12 pictures, recovery after
 * a cut unit, the picture size bound, and nv12_picture's checks on its planes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "screen-helper/codec/mf_decoder.h"
#include "screen-helper/codec/mf_encoder.h"
#include "screen-helper/codec/testing/codec_testing.h"

namespace mf_test {

using codec::EncodeParams;
using codec::EncodedFrame;
using codec_testing::image_of;
using codec_testing::moving_picture;
namespace mf = codec::mf;

// 800 kbps for every test encoder; the default of 30 fps is the rate the tick numbers below
// assume.
EncodeParams params(std::uint32_t w, std::uint32_t h, std::uint32_t fps = 30) {
  return codec_testing::encode_params(w, h, fps, 800);
}

// Records a failed open as a test failure with the error's text and returns null.
std::unique_ptr<mf::SoftwareEncoder> software(const EncodeParams& p) {
  auto e = mf::SoftwareEncoder::open(p);
  EXPECT_TRUE(e) << e.error().display();
  return e ? std::move(*e) : nullptr;
}

// `count` access units of a moving picture; the first is an IDR.
std::vector<EncodedFrame> stream(std::uint32_t w, std::uint32_t h, int count, int first_frame = 0) {
  // A fresh encoder per stream makes the first unit its IDR. first_frame shifts the moving picture
  // so one stream's content differs from another's.
  auto enc = software(params(w, h));
  std::vector<EncodedFrame> out;
  for (int i = 0; i < count; ++i) {
    const auto px = moving_picture(w, h, first_frame + i);
    auto f = enc->encode(image_of(px, w, h), false);
    EXPECT_TRUE(f && *f);
    if (f && *f) out.push_back(std::move(**f));
  }
  return out;
}

TEST(MfNaming, FromTheFriendlyName) {
  struct Case {
    const char* friendly;
    const char* name;
  };
  // The cases check the test order. A name with words of two groups takes the earlier group's
  // name, and a word inside a longer one ("camfa") still matches. A run-together spelling with no
  // space matches nothing, and an empty name is mf-hw.
  for (const Case& c : {Case{"Intel iHD driver for Intel(R) Gen Graphics - 23.1.1", "mf-qsv"},
                        Case{"Intel Quick Sync Video H.264 Encoder MFT", "mf-qsv"},
                        Case{"NVIDIA H.264 Encoder MFT", "mf-nvenc"}, Case{"nvenc", "mf-nvenc"},
                        Case{"Mesa Gallium driver 23.1 for AMD Radeon RX 6600", "mf-amf"},
                        Case{"camfa", "mf-amf"}, Case{"QuickSync", "mf-hw"},
                        Case{"AMD and INTEL together", "mf-qsv"}, Case{"", "mf-hw"},
                        Case{"Splitted-Desktop Systems VDPAU backend for VA-API", "mf-hw"}}) {
    EXPECT_EQ(mf::hardware_name(c.friendly), c.name) << c.friendly;
  }
}

TEST(MfEncoder, HardwarePathWithoutARenderNode) {
  // The variable points at a missing path only for this scope, so device creation fails whatever
  // hardware the machine has.
  codec_testing::ScopedEnv node(mf::kVaapiDeviceVariable, "/nonexistent");
  auto e = mf::open_encoder(params(320, 240), /*software=*/false);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "no hay codificador H.264 por hardware");
  EXPECT_NE(e.error().cause(), nullptr);  // libavutil's reason
}

TEST(MfEncoder, SampleTimesInHundredNanoseconds) {
  auto enc = software(params(64, 48, 30));
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->name(), "mf-sw");
  EXPECT_FALSE(enc->is_hardware());
  // 10,000,000 / 30 truncates to 333,333; each stamp below is read before its encode.
  EXPECT_EQ(enc->frame_duration(), 333333);
  const auto px = moving_picture(64, 48, 0);
  for (std::int64_t want : {0, 333333, 666666}) {
    EXPECT_EQ(enc->next_sample_time(), want);
    ASSERT_TRUE(enc->encode(image_of(px, 64, 48), false));
  }
  // A rate of 0 is floored to 1, so one picture per second.
  EXPECT_EQ(software(params(64, 48, 0))->frame_duration(), 10000000);
}

TEST(MfEncoder, OddSidesAreDroppedAndNewSizesReopen) {
  // 1921×1081 rounds down to the encoder's own 1920×1080, so there is no re-opening. The first
  // unit is the IDR, the second is not a key frame, and time runs on to 666,666.
  auto enc = software(params(1920, 1080));
  const auto full = moving_picture(1921, 1081, 0);
  auto first = enc->encode(image_of(full, 1921, 1081), false);
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE((*first)->key);
  auto second = enc->encode(image_of(full, 1921, 1081), false);
  ASSERT_TRUE(second && *second);
  EXPECT_FALSE((*second)->key);
  EXPECT_EQ(enc->next_sample_time(), 2 * 333333);  // the same encoder went on

  const auto small = moving_picture(1280, 720, 1);
  // A new even size re-opens the encoder. The fresh encoder's first unit is an IDR, and its clock
  // starts again from 0, reaching 333,333 after one picture.
  auto reopened = enc->encode(image_of(small, 1280, 720), false);
  ASSERT_TRUE(reopened && *reopened);
  EXPECT_TRUE((*reopened)->key);
  EXPECT_EQ(enc->next_sample_time(), 333333);  // a new encoder's times start again

  // A key frame forced on a running encoder, with no size change.
  auto forced = enc->encode(image_of(small, 1280, 720), true);
  ASSERT_TRUE(forced && *forced);
  EXPECT_TRUE((*forced)->key);
}

std::unique_ptr<mf::MfDecoder> decoder() {
  auto d = mf::MfDecoder::open();
  EXPECT_TRUE(d) << d.error().display();
  return d ? std::move(*d) : nullptr;
}

TEST(MfDecoder, NV12AtTheStreamSizeAndItsChanges) {
  auto d = decoder();
  EXPECT_EQ(d->name(), "mf-h264");
  // The second size, fed to the same decoder, checks a size change mid-stream.
  for (auto [w, h] : {std::pair{320u, 240u}, std::pair{642u, 362u}}) {
    for (const EncodedFrame& au : stream(w, h, 3)) {
      auto pic = d->decode(au.data);
      ASSERT_TRUE(pic) << pic.error().display();
      ASSERT_TRUE(*pic);  // the picture of the call's own unit, new size included
      const codec::DecodedPicture& p = **pic;
      EXPECT_EQ(p.layout, codec::PlaneLayout::nv12);
      EXPECT_EQ(p.width, w);
      EXPECT_EQ(p.height, h);
      EXPECT_GE(p.stride_y, w);
      EXPECT_EQ(p.y.size(), p.stride_y * h);
      // For 642 the row is 2·321 = 642 bytes of Cb,Cr pairs. Both heights are even, so there are
      // h/2 chroma rows.
      EXPECT_EQ(p.stride_u, w);  // 2·⌈W/2⌉ of Cb,Cr pairs
      EXPECT_EQ(p.u.size(), std::size_t{w} * (h / 2));
      // NV12 keeps Cb and Cr interleaved in u, leaving v empty.
      EXPECT_TRUE(p.v.empty());
    }
  }
}

// A picture shares its luma plane with the decoder's frame: later pictures, and the end of
// the decoder, must leave it as it was decoded.
TEST(MfDecoder, APictureOutlivesLaterPicturesAndItsDecoder) {
  auto d = decoder();
  auto units = stream(320, 240, 6);
  auto first = d->decode(units[0].data);
  ASSERT_TRUE(first && *first);
  const codec::DecodedPicture kept = std::move(**first);
  // Copies taken now are compared after the later decodes and after the decoder is gone.
  const std::vector<std::uint8_t> y(kept.y.begin(), kept.y.end()), uv(kept.u.begin(), kept.u.end());
  for (std::size_t i = 1; i < units.size(); ++i) {
    auto later = d->decode(units[i].data);
    ASSERT_TRUE(later && *later);
    EXPECT_FALSE(std::ranges::equal((*later)->y, y)) << "the picture moves, so its luma differs";
  }
  // Destroying the decoder must neither free nor overwrite the luma that `kept` shares.
  d.reset();
  EXPECT_TRUE(std::ranges::equal(kept.y, y));
  EXPECT_TRUE(std::ranges::equal(kept.u, uv));
}

TEST(MfDecoder, TruncatedUnitThenTheNextKeyFrame) {
  auto d = decoder();
  auto units = stream(320, 240, 2);
  ASSERT_TRUE(d->decode(units[0].data));
  // Only the start of the IDR: its parameter sets and the beginning of its slice.
  std::vector<std::uint8_t> cut(units[0].data.begin(), units[0].data.begin() + 40);
  auto truncated = d->decode(cut);
  // A cut unit may fail or yield nothing; either is accepted, and only what follows is checked.
  EXPECT_TRUE(!truncated || !*truncated);
  // A separate stream starting at frame 7 gives an IDR with its parameter sets, which the decoder
  // must take after the cut.
  auto next = stream(320, 240, 1, 7);
  auto pic = d->decode(next[0].data);
  ASSERT_TRUE(pic && *pic);
  EXPECT_EQ((*pic)->width, 320u);
  EXPECT_TRUE(d->decode({}));  // nothing to decode, nothing lost
}

TEST(MfDecoder, RefusesPicturesOverTheBound) {
  // 4112×2320 is over the 4096×2304 bound on both sides, yet the encoder still produced the unit.
  auto units = stream(4112, 2320, 1);
  ASSERT_EQ(units.size(), 1u);
  auto d = decoder();
  auto pic = d->decode(units[0].data);
  EXPECT_FALSE(pic && *pic);
  // Refused as an error, not as a missing picture.
  EXPECT_FALSE(pic);
  // Still usable for a stream within the bound.
  auto ok = stream(320, 240, 1);
  auto next = d->decode(ok[0].data);
  ASSERT_TRUE(next && *next);
}

TEST(MfDecoder, Nv12PictureStaysInsideThePlanes) {
  // A 15×4 picture with 16-byte luma rows and 8-byte chroma rows. ⌈15/2⌉ = 8 Cb,Cr pairs make a
  // 16-byte row, and ⌈4/2⌉ = 2 rows give 32 bytes alternating 2 and 3.
  std::vector<std::uint8_t> y(16 * 4, 1), u(8 * 2, 2), v(8 * 2, 3);
  mf::PlanarView view;
  view.planes[0] = y.data();
  view.planes[1] = u.data();
  view.planes[2] = v.data();
  view.linesize[0] = 16;
  view.linesize[1] = view.linesize[2] = 8;
  view.plane_bytes[0] = y.size();
  view.plane_bytes[1] = u.size();
  view.plane_bytes[2] = v.size();
  view.width = 15;
  view.height = 4;
  auto pic = mf::nv12_picture(view);
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->stride_u, 16u);
  // Assigning into the 32-byte vector just yields the braced list as a vector to compare against.
  EXPECT_EQ(pic->u, (std::vector<std::uint8_t>(32, 0) = std::vector<std::uint8_t>{
                         2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3}));

  // Three bad views: luma one byte short of 16×4, chroma rows of 7 bytes where 8 pairs need 8, and
  // a size over the bound. The oversized view is expected to report its size, not its too-small
  // planes.
  mf::PlanarView short_y = view;
  short_y.plane_bytes[0] = y.size() - 1;
  mf::PlanarView narrow = view;
  narrow.linesize[1] = 7;
  mf::PlanarView huge = view;
  huge.width = 4112;
  huge.height = 2320;
  for (const auto& [bad, text] : {std::pair{short_y, "imagen decodificada incompleta"},
                                  std::pair{narrow, "imagen decodificada incompleta"},
                                  std::pair{huge, "imagen demasiado grande"}}) {
    auto r = mf::nv12_picture(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), text);
  }
}

}  // namespace mf_test
