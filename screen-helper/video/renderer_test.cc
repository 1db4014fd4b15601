// The YUV planes through the real shader on Mesa's GL in a hidden SDL window of a private X
// server, read back from a framebuffer object. VOKRA_SCREEN_GL=3.0 runs it on a 3.0 context.
#include "screen-helper/video/renderer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <SDL.h>

#include <array>
#include <cstring>
#include <string_view>

#include "screen-helper/codec/convert.h"
#include "screen-helper/testing/x_display.h"

namespace video {
namespace {

// Side of both the framebuffer and the default test picture.
constexpr int kSide = 64;
using Rgb = std::array<int, 3>;

class Renderer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A private X server serves the whole suite. DISPLAY points SDL at it, and XAUTHORITY is
    // removed from the environment.
    display_ = new helper_testing::XDisplay();
    setenv("DISPLAY", display_->name().c_str(), 1);
    unsetenv("XAUTHORITY");
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    // VOKRA_SCREEN_GL=3.0 asks for a 3.0 context with no profile and GLSL 130. Anything else gets
    // 3.3 core and GLSL 330.
    const char* pick = std::getenv("VOKRA_SCREEN_GL");
    const bool gl30 = pick && std::string_view(pick) == "3.0";
    glsl_ = gl30 ? "#version 130" : "#version 330 core";
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, gl30 ? 0 : 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, gl30 ? 0 : SDL_GL_CONTEXT_PROFILE_CORE);
    // Hidden, because only its GL context is needed.
    window_ = SDL_CreateWindow("renderer", 0, 0, kSide, kSide, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    ASSERT_TRUE(window_) << SDL_GetError();
    context_ = SDL_GL_CreateContext(window_);
    ASSERT_TRUE(context_) << SDL_GetError();
    // Drawing goes to an RGBA8 texture behind a framebuffer object, so the read-back does not
    // depend on the hidden window's default framebuffer.
    glGenFramebuffers(1, &fbo_);
    glGenTextures(1, &target_);
    glBindTexture(GL_TEXTURE_2D, target_);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kSide, kSide, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target_, 0);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
  }
  static void TearDownTestSuite() {
    SDL_GL_DeleteContext(context_);
    SDL_DestroyWindow(window_);
    SDL_Quit();
    delete display_;
  }

  // A fresh renderer per test, so textures and generation start over; the GL context is shared by
  // the suite.
  void SetUp() override {
    auto r = VideoRenderer::create(glsl_);
    ASSERT_TRUE(r) << r.error().display();
    renderer_ = std::move(*r);
  }

  // Draws the textures over the whole framebuffer; top row first.
  std::vector<Rgb> render() {
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    // Earlier drawing may leave the scissor on. The magenta clear makes any pixel that draw missed
    // stand out.
    glDisable(GL_SCISSOR_TEST);
    glClearColor(1, 0, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    draw(*renderer_, 0, 0, kSide, kSide);
    std::vector<std::uint8_t> rgba(kSide * kSide * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // glReadPixels returns rows bottom first. Row y of the result comes from GL row kSide − 1 − y,
    // so index 0 is the top-left pixel.
    glReadPixels(0, 0, kSide, kSide, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    std::vector<Rgb> out(kSide * kSide);
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) {
        const std::uint8_t* p = &rgba[((kSide - 1 - y) * kSide + x) * 4];
        out[y * kSide + x] = {p[0], p[1], p[2]};
      }
    }
    return out;
  }

  static inline helper_testing::XDisplay* display_ = nullptr;
  static inline SDL_Window* window_ = nullptr;
  static inline SDL_GLContext context_ = nullptr;
  static inline GLuint fbo_ = 0, target_ = 0;
  static inline const char* glsl_ = "";
  std::unique_ptr<VideoRenderer> renderer_;
};

// A uniform picture in separate planes with tight strides. Chroma is half size rounded up, so w
// 1919 gives 960.
codec::DecodedPicture flat(std::uint8_t y, std::uint8_t uv, std::uint32_t w = kSide,
                           std::uint32_t h = kSide) {
  codec::DecodedPicture p;
  p.width = w;
  p.height = h;
  const std::uint32_t cw = w - w / 2, ch = h - h / 2;
  p.y = std::vector<std::uint8_t>(std::size_t(w) * h, y);
  p.u = std::vector<std::uint8_t>(std::size_t(cw) * ch, uv);
  p.v = std::vector<std::uint8_t>(std::size_t(cw) * ch, uv);
  p.stride_y = w;
  p.stride_u = p.stride_v = cw;
  return p;
}

// Largest difference in any channel of any pixel.
int worst(const std::vector<Rgb>& a, const std::vector<Rgb>& b) {
  int d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(a[i][c] - b[i][c]));
  }
  return d;
}

TEST_F(Renderer, I420AndNv12OfOneImageDrawTheImage) {
  // A smooth image, so that the half-size chroma costs no more than rounding.
  std::vector<std::uint8_t> rgbx(kSide * kSide * 4);
  std::vector<Rgb> source(kSide * kSide);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      // Gentle gradients keep neighbouring pixels within 2 of each other, so averaging chroma over
      // 2 × 2 blocks costs little more than rounding.
      const Rgb c{40 + x * 2, 60 + y * 2, 170 - x};
      source[y * kSide + x] = c;
      std::uint8_t* p = &rgbx[(y * kSide + x) * 4];
      p[0] = std::uint8_t(c[0]);
      p[1] = std::uint8_t(c[1]);
      p[2] = std::uint8_t(c[2]);
      p[3] = 255;
    }
  }
  const codec::VideoImage image{rgbx, kSide, kSide, kSide * 4, codec::PixelLayout::rgbx};
  std::vector<std::uint8_t> i420, nv12;
  ASSERT_TRUE(codec::convert::to_i420_parallel(image, i420));
  ASSERT_TRUE(codec::convert::to_nv12_parallel(image, nv12));
  // In both layouts the luma is the first 64 × 64 bytes. I420 then holds 32 × 32 U followed by V,
  // and NV12 holds one plane of interleaved pairs.
  const std::size_t luma = kSide * kSide, chroma = luma / 4;

  codec::DecodedPicture planar;
  planar.width = planar.height = kSide;
  planar.y = std::vector<std::uint8_t>(i420.begin(), i420.begin() + luma);
  planar.u = std::vector<std::uint8_t>(i420.begin() + luma, i420.begin() + luma + chroma);
  planar.v = std::vector<std::uint8_t>(i420.begin() + luma + chroma, i420.end());
  planar.stride_y = kSide;
  planar.stride_u = planar.stride_v = kSide / 2;
  upload(*renderer_, planar);
  const auto from_i420 = render();

  codec::DecodedPicture semi;
  semi.width = semi.height = kSide;
  semi.layout = codec::PlaneLayout::nv12;
  semi.y = std::vector<std::uint8_t>(nv12.begin(), nv12.begin() + luma);
  semi.u = std::vector<std::uint8_t>(nv12.begin() + luma, nv12.end());
  semi.stride_y = kSide;
  // An NV12 chroma row is 32 U,V pairs, which is 64 bytes.
  semi.stride_u = kSide;
  upload(*renderer_, semi);
  const auto from_nv12 = render();

  // The two layouts must agree closely, and each must match the source within the rounding of
  // converting there and back.
  EXPECT_LE(worst(from_i420, from_nv12), 2);
  EXPECT_LE(worst(from_i420, source), 4);
  EXPECT_LE(worst(from_nv12, source), 4);
}

TEST_F(Renderer, LimitedRangeBlackWhiteAndClamping) {
  struct Case {
    std::uint8_t y;
    int want;
    int tolerance;
  };
  // In limited range Y 16 is black and Y 235 is white, since (235 − 16) × 255 / 219 = 255, with
  // one unit of rounding allowed. Y 255 and Y 0 fall outside the range and must be clamped. Chroma
  // 128 is neutral.
  for (const Case& c : {Case{16, 0, 0}, Case{235, 255, 1}, Case{255, 255, 0}, Case{0, 0, 0}}) {
    upload(*renderer_, flat(c.y, 128));
    const auto px = render();
    for (int ch = 0; ch < 3; ++ch) {
      // The centre pixel, at row 32, column 32.
      EXPECT_NEAR(px[32 * kSide + 32][ch], c.want, c.tolerance) << "Y " << int(c.y);
    }
  }
}

TEST_F(Renderer, TexturesFollowSizeAndLayout) {
  // Nothing exists before the first upload.
  EXPECT_FALSE(renderer_->texture_sizes());
  upload(*renderer_, flat(100, 128, 1919, 1079));
  ASSERT_TRUE(renderer_->texture_sizes());
  EXPECT_EQ(*renderer_->texture_sizes(),
            (std::array<TextureSize, 3>{{{1919, 1079}, {960, 540}, {960, 540}}}));
  const auto made = renderer_->generation();
  upload(*renderer_, flat(100, 128, 1919, 1079));
  EXPECT_EQ(renderer_->generation(), made);  // reused

  auto nv12 = flat(100, 128, 1919, 1079);
  nv12.layout = codec::PlaneLayout::nv12;
  // NV12 chroma is 540 rows of 960 pairs, with a stride of 1920 bytes.
  nv12.u = std::vector<std::uint8_t>(std::size_t(960) * 2 * 540, 128);
  nv12.stride_u = 1920;
  upload(*renderer_, nv12);
  // A layout change alone remakes the textures, and tv shrinks to its 1 × 1 placeholder.
  EXPECT_EQ(renderer_->generation(), made + 1);
  EXPECT_EQ(*renderer_->texture_sizes(),
            (std::array<TextureSize, 3>{{{1919, 1079}, {960, 540}, {1, 1}}}));

  upload(*renderer_, flat(100, 128, 1, 1));
  // A 1 × 1 picture still gets 1 × 1 chroma.
  EXPECT_EQ(*renderer_->texture_sizes(), (std::array<TextureSize, 3>{{{1, 1}, {1, 1}, {1, 1}}}));
}

TEST_F(Renderer, AZeroSideOrShortPlanesUploadNothing) {
  upload(*renderer_, flat(235, 128));
  const auto made = renderer_->generation();
  codec::DecodedPicture empty;
  empty.width = kSide;
  empty.height = 0;
  // A zero height returns before ensure_textures, so neither the textures nor their generation
  // change.
  upload(*renderer_, empty);
  EXPECT_EQ(renderer_->generation(), made);
  EXPECT_NEAR(render()[0][0], 255, 1);  // the last picture stays

  auto short_luma = flat(16, 128);
  // One row short: 64 × 63 = 4032 bytes, under the 4096 that write_plane requires, so only the
  // luma write is skipped.
  short_luma.y = std::vector<std::uint8_t>(kSide * (kSide - 1), 16);
  upload(*renderer_, short_luma);
  EXPECT_NEAR(render()[0][0], 255, 1);  // luma skipped, the texture kept
}

}  // namespace
}  // namespace video
