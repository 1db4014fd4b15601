/*
 * Tests the OpenH264 encoder and decoder against a fake library, FAKE_OPENH264, which the fixture
 * puts under MARVOTH_OPENH264. The fake is steered by FAKE_OH264_* environment variables and
 * writes one line per call it receives into the file FAKE_OH264_LOG names. Tests check the
 * library's side by searching those lines and the helper's side by its results and error texts.
 * Tests outside the fixture point the path at real system files or unset it, or call the pure
 * helpers old_layout and encoder_threads directly.
 */
#include "screen-helper/codec/oh264.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "screen-helper/codec/select.h"
#include "screen-helper/codec/testing/codec_testing.h"

namespace oh264_test {

using codec::EncodeParams;
using codec::PixelLayout;
using codec_testing::file_lines;
using codec_testing::image_of;
using codec_testing::ScopedEnv;
namespace oh264 = codec::oh264;

// The whole info line expected first when the fake reports a 2.4 version; the test compares it
// with an "info " prefix and a trailing newline.
constexpr const char* kLayoutLine = "openh264 2.4 (≤ 2.4): salida con la disposición antigua";

// Defaults to a 64 × 48 picture at 500 kbit/s and 30 fps; codec_testing::encode_params takes fps
// before kbps, so the two are swapped in the call.
EncodeParams params(std::uint32_t w = 64, std::uint32_t h = 48, std::uint32_t kbps = 500, std::uint32_t fps = 30) {
  return codec_testing::encode_params(w, h, fps, kbps);
}

// The fake library under MARVOTH_OPENH264, with its log in a file of its own.
class FakeOpenH264 : public ::testing::Test {
 protected:
  // Each ScopedEnv holds its variable for the fixture's lifetime; std::nullopt unsets it, so every
  // test starts from the fake's defaults unless it sets its own scoped value.
  FakeOpenH264()
      : log_path_(codec_testing::temp_path("oh264.log")),
        library_(oh264::kLibraryVariable, FAKE_OPENH264),
        log_("FAKE_OH264_LOG", log_path_),
        version_("FAKE_OH264_VERSION", std::nullopt),
        layout_("FAKE_OH264_LAYOUT", std::nullopt),
        missing_("FAKE_OH264_MISSING", std::nullopt),
        types_("FAKE_OH264_FRAME_TYPES", std::nullopt),
        picture_("FAKE_OH264_PICTURE", std::nullopt) {
    // Drops a log left by an earlier test, so logged() finds only this test's calls.
    std::remove(log_path_.c_str());
  }
  ~FakeOpenH264() override { std::remove(log_path_.c_str()); }

  // Re-reads the file at each call, so it holds every line written so far.
  std::vector<std::string> log() const { return file_lines(log_path_); }
  bool logged(const std::string& line) const {
    const auto l = log();
    return std::find(l.begin(), l.end(), line) != l.end();
  }

  // A failed open records a non-fatal failure with the error text and yields nullptr, which the
  // caller's ASSERT_TRUE then stops on.
  std::unique_ptr<oh264::OpenH264Encoder> open(const EncodeParams& p = params()) {
    auto e = oh264::OpenH264Encoder::open(p);
    EXPECT_TRUE(e) << e.error().display();
    return e ? std::move(*e) : nullptr;
  }

  // Four bytes per pixel, every byte 128, matching the 64 × 48 of picture().
  std::vector<std::uint8_t> pixels_ = std::vector<std::uint8_t>(64 * 48 * 4, 128);
  codec::VideoImage picture() const { return image_of(pixels_, 64, 48); }

  // Declared before the ScopedEnv members, so it is initialised before log_ is built from it.
  std::string log_path_;
  ScopedEnv library_, log_, version_, layout_, missing_, types_, picture_;
};

// The four NAL units the fake writes for its call number `call`.
std::vector<std::uint8_t> scripted_units(int call) {
  // Builds four eight-byte units: a 0 0 0 1 start code, 0x65, the outer index l, the inner index n
  // and the call number. For call 3 that is 32 bytes, ordered (0,0), (0,1), (1,0), (1,1).
  std::vector<std::uint8_t> out;
  for (std::uint8_t l = 0; l < 2; ++l) {
    for (std::uint8_t n = 0; n < 2; ++n) {
      const std::uint8_t unit[] = {0, 0, 0, 1, 0x65, l, n, static_cast<std::uint8_t>(call)};
      out.insert(out.end(), std::begin(unit), std::end(unit));
    }
  }
  return out;
}

TEST(OpenH264Library, UnsetPathIsNotInstalled) {
  ScopedEnv unset(oh264::kLibraryVariable, std::nullopt);
  auto e = oh264::open_encoder(params());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(), "openh264 de Cisco no está instalado");
  EXPECT_FALSE(oh264::open_decoder());
  EXPECT_FALSE(oh264::library_version());

  // In the chain it is the part after "openh264: ".
  codec::Openers o = codec::Openers::real();
  // A failing software opener makes the chain's error carry both parts.
  o.software = [](const EncodeParams&) -> base::Result<std::unique_ptr<codec::Encoder>> {
    return base::fail(base::Error("C"));
  };
  auto chained = codec::open_encoder_with(o, params());
  ASSERT_FALSE(chained);
  // The chained message puts each opener's failure after its name, separated by "; ".
  EXPECT_EQ(chained.error().display(), "no hay codificador H.264: openh264: openh264 de Cisco no está instalado; MF software: C");
}

TEST(OpenH264Library, FilesThatAreNotTheLibrary) {
  {
    // A readable file that is not a shared object: the path is the message and the loader's text
    // is the cause.
    ScopedEnv path(oh264::kLibraryVariable, "/etc/hostname");
    auto lib = oh264::load_library();
    ASSERT_FALSE(lib);
    EXPECT_EQ(lib.error().message(), "/etc/hostname");
    ASSERT_NE(lib.error().cause(), nullptr);
    EXPECT_NE(lib.error().cause()->message().find("/etc/hostname"), std::string::npos);  // dlerror's text
  }
  {
    // A library that loads but lacks the entry points.
    ScopedEnv path(oh264::kLibraryVariable, "/lib/x86_64-linux-gnu/libz.so.1");
    auto lib = oh264::load_library();
    ASSERT_FALSE(lib);
    // Only one missing entry point is named, here WelsCreateSVCEncoder.
    EXPECT_EQ(lib.error().display(), "/lib/x86_64-linux-gnu/libz.so.1: falta el símbolo WelsCreateSVCEncoder");
  }
  {
    // A path that does not exist gives no version at all rather than an error.
    ScopedEnv path(oh264::kLibraryVariable, "/nonexistent/libopenh264.so");
    EXPECT_FALSE(oh264::library_version());
  }
}

TEST(OpenH264Library, LayoutFollowsTheVersion) {
  EXPECT_FALSE(oh264::old_layout(std::nullopt));  // a version that cannot be read: the newer layout
  EXPECT_TRUE(oh264::old_layout(oh264::Version{2, 4}));
  EXPECT_TRUE(oh264::old_layout(oh264::Version{2, 3}));
  EXPECT_TRUE(oh264::old_layout(oh264::Version{1, 9}));
  EXPECT_FALSE(oh264::old_layout(oh264::Version{2, 5}));
  EXPECT_FALSE(oh264::old_layout(oh264::Version{3, 0}));
}

// The count is clamped into 1..4, and an unknown count of 0 gives 2: 16 gives 4, 1 gives 1.
TEST(OpenH264Library, ThreadsFromTheProcessorCount) {
  EXPECT_EQ(oh264::encoder_threads(0), 2);
  EXPECT_EQ(oh264::encoder_threads(1), 1);
  EXPECT_EQ(oh264::encoder_threads(2), 2);
  EXPECT_EQ(oh264::encoder_threads(4), 4);
  EXPECT_EQ(oh264::encoder_threads(16), 4);
}

// The version the fake reports, and whether the old-layout line must be logged.
struct VersionCase {
  const char* version;
  bool logs_layout;
};
class OpenH264Versions : public FakeOpenH264, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(OpenH264Versions, ScriptedUnitsAndFrameTypes) {
  ScopedEnv version("FAKE_OH264_VERSION", GetParam().version);
  // The fake reports these types on calls 0 to 6. Going by want below, types 1 and 2 give key
  // frames, 3 and 5 non-key frames, and 0, 4 and 9 no frame.
  ScopedEnv types("FAKE_OH264_FRAME_TYPES", "1,2,3,5,0,4,9");
  // Logging at info level, so the layout line is kept and captured.
  base::log::init("info");
  codec_testing::LogLines lines("vokra_screen::codec::oh264");
  auto enc = open();
  ASSERT_TRUE(enc);
  struct Want {
    bool frame, key;
  };
  const Want want[] = {{true, true}, {true, true}, {true, false}, {true, false}, {false, false}, {false, false}, {false, false}};
  for (int i = 0; i < 7; ++i) {
    auto f = enc->encode(picture(), false);
    ASSERT_TRUE(f) << f.error().display();
    ASSERT_EQ(f->has_value(), want[i].frame) << "frame " << i;
    // A skipped picture has no data to compare.
    if (!*f) continue;
    EXPECT_EQ((*f)->key, want[i].key) << "frame " << i;
    // Every call's four units must come out in order, which checks that the output record is read
    // right under both layouts.
    EXPECT_EQ((*f)->data, scripted_units(i)) << "frame " << i;
  }
  const auto l = lines.lines();
  const auto layout_lines = std::count_if(l.begin(), l.end(), [](const std::string& s) {
    return s.find("salida con la disposición antigua") != std::string::npos;
  });
  // One encoder is opened, so the old layout is logged exactly once for 2.4.1 and never for 2.5.0
  // or 3.0.0.
  EXPECT_EQ(layout_lines, GetParam().logs_layout ? 1 : 0);
  if (GetParam().logs_layout) {
    EXPECT_EQ(l.front(), std::string("info ") + kLayoutLine + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Fake, OpenH264Versions,
                         ::testing::Values(VersionCase{"2.5.0", false}, VersionCase{"2.4.1", true},
                                           VersionCase{"3.0.0", false}));

TEST_F(FakeOpenH264, MissingMethodsAreRefusedBeforeAnyCall) {
  {
    // The fake's object lacks the named method, and opening reports the library's own error text.
    ScopedEnv missing("FAKE_OH264_MISSING", "ForceIntraFrame");
    auto e = oh264::open_encoder(params());
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().display(), "OpenH264 encountered an error. Native:0: VTable missing function.");
  }
  {
    ScopedEnv missing("FAKE_OH264_MISSING", "FlushFrame");
    auto d = oh264::open_decoder();
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().display(), "OpenH264 encountered an error. Native:0: VTable missing function.");
  }
  // Neither object was initialised, so the missing method is found before any call into it.
  EXPECT_FALSE(logged("InitializeExt"));
  EXPECT_FALSE(logged("Decoder Initialize eVideoBsType=0"));
}

TEST_F(FakeOpenH264, PicturesOverTheLargestSizeAreRefused) {
  auto enc = open();
  // 4096 × 2160 is wider than 3840, and 2200 × 2200 fits neither 3840 × 2160 nor 2160 × 3840. Each
  // size is tried twice, so a refusal must leave nothing behind.
  for (auto [w, h] : {std::pair{4096u, 2160u}, std::pair{2200u, 2200u}}) {
    std::vector<std::uint8_t> px(std::size_t{w} * h * 3 / 2, 0);
    for (int round = 0; round < 2; ++round) {
      auto f = enc->encode(image_of(px, w, h, PixelLayout::i420), false);
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().display(),
                "OpenH264 encountered an error. Native:0: Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical");
    }
  }
  // The size is refused before the library encoder is initialised.
  EXPECT_FALSE(logged("InitializeExt"));
  // 2160 × 3840 is exactly the vertical limit and is accepted.
  std::vector<std::uint8_t> tall(std::size_t{2160} * 3840 * 3 / 2, 0);
  EXPECT_TRUE(enc->encode(image_of(tall, 2160, 3840, PixelLayout::i420), false));
}

struct SettingsCase {
  std::uint32_t kbps, fps;
  bool camera;
  unsigned cpus;
  std::vector<std::string> want;
};
class OpenH264Settings : public FakeOpenH264, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(OpenH264Settings, ReachTheLibrary) {
  // Static so the captureless lambda, which converts to a plain function pointer, can read it.
  static unsigned cpus;
  cpus = GetParam().cpus;
  oh264::set_processor_count_for_testing([] { return cpus; });
  EncodeParams p = params(64, 48, GetParam().kbps, GetParam().fps);
  p.camera = GetParam().camera;
  auto enc = open(p);
  ASSERT_TRUE(enc->encode(picture(), false));
  // Restored so later tests see the real processor count.
  oh264::set_processor_count_for_testing(nullptr);
  for (const auto& line : GetParam().want) EXPECT_TRUE(logged(line)) << line;
}

// Case one: 150 kbit/s is raised to the 200000 floor, 16 processors give 4 threads, and screen
// content gives usage 1. Case two: a camera gives usage 0, and 0 fps becomes 1.0. Case three: 0
// processors give 2 threads.
INSTANTIATE_TEST_SUITE_P(
    Table, OpenH264Settings,
    ::testing::Values(
        SettingsCase{150, 30, false, 16,
                     {"iTargetBitrate=200000", "iSpatialBitrate=200000", "iMaxSpatialBitrate=200000",
                      "iUsageType=1", "iMultipleThreadIdc=4", "fMaxFrameRate=30.0", "iPicWidth=64",
                      "iVideoHeight=48", "iRCMode=1", "uiIntraPeriod=0", "iMinQp=0", "iMaxQp=51",
                      "bEnableFrameSkip=0", "bEnableSceneChangeDetect=1", "iLtrMarkPeriod=30"}},
        SettingsCase{3000, 0, true, 2, {"iTargetBitrate=3000000", "fMaxFrameRate=1.0", "fFrameRate=1.0",
                                        "iUsageType=0", "iMultipleThreadIdc=2"}},
        SettingsCase{500, 60, false, 0, {"iTargetBitrate=500000", "iMultipleThreadIdc=2"}}));

TEST_F(FakeOpenH264, OptionsFollowInitialisation) {
  auto enc = open();
  ASSERT_TRUE(enc->encode(picture(), false));
  const auto l = log();
  const auto init = std::find(l.begin(), l.end(), "InitializeExt");
  ASSERT_NE(init, l.end());
  // The library is quieted before it checks the parameters too.
  EXPECT_NE(std::find(l.begin(), init, "option TRACE_LEVEL=0"), init);
  // Searched from InitializeExt on: TRACE_LEVEL is set again after initialisation and must come
  // before DATAFORMAT=23.
  const auto trace = std::find(init, l.end(), "option TRACE_LEVEL=0");
  const auto format = std::find(init, l.end(), "option DATAFORMAT=23");
  EXPECT_LT(trace, format);
  EXPECT_NE(format, l.end());
}

TEST_F(FakeOpenH264, TimestampsAreMillisecondsRisingByAtLeastOne) {
  // Static so the captureless lambda can read it.
  static std::chrono::steady_clock::time_point clock;
  clock = std::chrono::steady_clock::now();
  oh264::set_clock_for_testing([] { return clock; });
  auto enc = open();
  // Elapsed times are 0, 0, 0, 7, 14 and 14 ms. Each stamp is the elapsed time, raised to at least
  // one above the previous stamp, giving 1, 2, 3, 7, 14 and 15.
  const int advance_ms[] = {0, 0, 0, 7, 7, 0};  // before each picture
  for (int ms : advance_ms) {
    clock += std::chrono::milliseconds(ms);
    ASSERT_TRUE(enc->encode(picture(), false));
  }
  oh264::set_clock_for_testing(nullptr);
  std::vector<long long> stamps;
  for (const auto& line : log()) {
    long long t = 0;
    if (std::sscanf(line.c_str(), "EncodeFrame uiTimeStamp=%lld", &t) == 1) stamps.push_back(t);
  }
  EXPECT_EQ(stamps, (std::vector<long long>{1, 2, 3, 7, 14, 15}));
}

TEST_F(FakeOpenH264, BitRateChangesAndReopening) {
  auto enc = open(params(64, 48, 800));
  ASSERT_TRUE(enc->encode(picture(), false));
  // Reaches the library as 100000 bit/s, with a maximum of 150000, one and a half times the
  // target.
  enc->set_bitrate(100);
  EXPECT_TRUE(logged("option BITRATE=4:100000"));
  EXPECT_TRUE(logged("option MAX_BITRATE=4:150000"));
  // Empties the log, so the lines below come from the re-opening only.
  std::remove(log_path_.c_str());

  std::vector<std::uint8_t> bigger(97 * 65 * 4, 90);
  // The new size re-opens the encoder. Its target is 200000, the floor applied to the 100 kbit/s
  // set above, and its first picture is a forced key frame.
  auto f = enc->encode(image_of(bigger, 97, 65), false);  // odd sides are dropped: 96 × 64
  ASSERT_TRUE(f && *f);
  EXPECT_TRUE((*f)->key);
  EXPECT_TRUE(logged("WelsCreateSVCEncoder"));
  EXPECT_TRUE(logged("iTargetBitrate=200000"));
  EXPECT_TRUE(logged("iPicWidth=96"));
  EXPECT_TRUE(logged("ForceIntraFrame 1"));
}

TEST_F(FakeOpenH264, FailedReopeningKeepsTheOldEncoder) {
  auto enc = open();
  ASSERT_TRUE(enc->encode(picture(), false));
  std::vector<std::uint8_t> bigger(96 * 64 * 4, 90);
  {
    // With the path unset, loading a new instance for the new size fails with the not-installed
    // error.
    ScopedEnv gone(oh264::kLibraryVariable, std::nullopt);
    auto f = enc->encode(image_of(bigger, 96, 64), false);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().display(), "openh264 de Cisco no está instalado");
  }
  std::remove(log_path_.c_str());
  // The next picture of that size reaches the old library encoder, set to it in place.
  auto f = enc->encode(image_of(bigger, 96, 64), false);
  ASSERT_TRUE(f && *f) << (f ? "" : f.error().display());
  EXPECT_FALSE(logged("WelsCreateSVCEncoder"));
  EXPECT_FALSE(logged("InitializeExt"));
  const auto l = log();
  // The old encoder takes the new size through SVC_ENCODE_PARAM_EXT instead of being created and
  // initialised anew.
  const auto set = std::find(l.begin(), l.end(), "option SVC_ENCODE_PARAM_EXT");
  ASSERT_NE(set, l.end());
  EXPECT_NE(std::find(set, l.end(), "iPicWidth=96"), l.end());
  EXPECT_NE(std::find(set, l.end(), "ForceIntraFrame 1"), l.end());
}

TEST_F(FakeOpenH264, ShortPackedPictureIsNotReadPast) {
  auto enc = open();
  // One byte short of the 64 × 48 × 3 / 2 = 4608 bytes of I420 planes.
  std::vector<std::uint8_t> short_planes(64 * 48 * 3 / 2 - 1, 0);
  auto f = enc->encode(image_of(short_planes, 64, 48, PixelLayout::i420), false);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().display(), "imagen incompleta");
}

TEST_F(FakeOpenH264, DecodedPlanes) {
  auto d = oh264::open_decoder();
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ((*d)->name(), "openh264");
  const std::uint8_t au[] = {0, 0, 0, 1, 0x65};
  auto pic = (*d)->decode(au);
  ASSERT_TRUE(pic && *pic);
  // The fake's default picture is 1920 × 1080: Y is 1920 × 1080 = 2073600 bytes, and U and V are
  // each 960 × 540 = 518400 bytes.
  EXPECT_EQ((*pic)->y.size(), 2073600u);
  EXPECT_EQ((*pic)->u.size(), 518400u);
  EXPECT_EQ((*pic)->v.size(), 518400u);
  EXPECT_EQ((*pic)->stride_y, 1920u);
  EXPECT_EQ((*pic)->stride_u, 960u);
  EXPECT_EQ((*pic)->layout, codec::PlaneLayout::i420);
  EXPECT_TRUE(logged("Decoder Initialize eVideoBsType=0"));

  struct Bad {
    const char* picture;
    const char* error;
  };
  // Case one, 4112 × 2320, is above 4096 × 2304. In case two the luma stride of 1000 does not
  // cover the width of 1920. In case three the chroma stride of 959 is one below the 960 that a
  // half width needs.
  for (const Bad& b : {Bad{"4112,2320,4112,2056", "imagen demasiado grande"},
                       Bad{"1920,1080,1000,960", "imagen decodificada incompleta"},
                       Bad{"1920,1080,1920,959", "imagen decodificada incompleta"}}) {
    ScopedEnv picture("FAKE_OH264_PICTURE", b.picture);
    auto bad = (*d)->decode(au);
    ASSERT_FALSE(bad) << b.picture;
    EXPECT_EQ(bad.error().display(), b.error);
  }
}

// Four instances are loaded: two for the encoder, which re-opens for the new size, one for the
// decoder and one for the version query.
TEST_F(FakeOpenH264, EveryInstanceIsReleased) {
  {
    auto enc = open();
    ASSERT_TRUE(enc->encode(picture(), false));
    std::vector<std::uint8_t> other(32 * 32 * 4, 1);
    ASSERT_TRUE(enc->encode(image_of(other, 32, 32), false));  // a re-opening: a second instance
    auto dec = oh264::open_decoder();
    ASSERT_TRUE(dec);
    EXPECT_FALSE(oh264::library_version() == std::nullopt);
    // RTLD_NOLOAD finds the library only while some instance still holds it, and adds one to its
    // count.
    void* loaded = dlopen(FAKE_OPENH264, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(loaded, nullptr);
    dlclose(loaded);  // the look-up's own count
  }
  // After the scope every instance is released, and so is the file.
  EXPECT_EQ(dlopen(FAKE_OPENH264, RTLD_NOW | RTLD_NOLOAD), nullptr);
}

}  // namespace oh264_test
