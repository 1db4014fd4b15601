// viewer_bench: the viewer's per-picture cost on a display of its own (scripts/bench runs it
// under scripts/with-display at 1920×1080).
//   Decode + upload + draw of a recorded 1920×1080 share, fed as fast as possible into the
//   viewer's VideoRenderer on a hidden window's GL context, against bare decoding of the same
//   stream in the same run (goal ≥ 0.8× its frames per second).
// Recorded elsewhere: the report's fps and lat_ms of a live share → view at 720p, which need
// both programs running at their own pace.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <SDL.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "screen-helper/codec/select.h"
#include "screen-helper/video/renderer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kW = 1920, kH = 1080;
constexpr int kFrames = 120;

// A changing desktop-like picture: bars that drift and a square that sweeps across.
std::vector<std::vector<std::uint8_t>> record() {
  codec::EncodeParams params{.width = kW, .height = kH, .fps = 30, .kbps = 6000};
  auto enc = codec::open_encoder(params);
  if (!enc) {
    std::fprintf(stderr, "encoder: %s\n", enc.error().display().c_str());
    std::exit(1);
  }
  std::vector<std::uint8_t> pixels(std::size_t(kW) * kH * 4);
  std::vector<std::vector<std::uint8_t>> units;
  for (int i = 0; units.size() < kFrames && i < kFrames * 4; ++i) {
    for (std::uint32_t y = 0; y < kH; ++y) {
      for (std::uint32_t x = 0; x < kW; ++x) {
        std::uint8_t* p = &pixels[(std::size_t(y) * kW + x) * 4];
        const bool square = x - (i * 12) % kW < 200 && y - 300 < 200;
        p[0] = square ? 40 : std::uint8_t((x + i * 3) / 8 * 37);
        p[1] = square ? 40 : std::uint8_t(y / 4 + i);
        p[2] = square ? 220 : std::uint8_t((x / 120) * 50);
      }
    }
    const codec::VideoImage image{pixels, kW, kH, kW * 4, codec::PixelLayout::bgrx};
    auto unit = (*enc)->encode(image, i == 0);
    if (!unit) std::exit(1);
    if (*unit) units.push_back(std::move((*unit)->data));
  }
  return units;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double bare_fps(const std::vector<std::vector<std::uint8_t>>& units) {
  auto dec = codec::open_decoder();
  if (!dec) std::exit(1);
  const auto begin = Clock::now();
  int pictures = 0;
  for (const auto& u : units) {
    auto p = (*dec)->decode(u);
    if (p && *p) ++pictures;
  }
  return pictures / seconds(Clock::now() - begin);
}

// Where the viewer's time goes, summed over the rounds.
double decode_s = 0, upload_s = 0, draw_s = 0, swap_s = 0;

double viewer_fps(const std::vector<std::vector<std::uint8_t>>& units, video::VideoRenderer& r,
                  SDL_Window* window) {
  auto dec = codec::open_decoder();
  if (!dec) std::exit(1);
  const auto begin = Clock::now();
  int pictures = 0;
  for (const auto& u : units) {
    const auto t0 = Clock::now();
    auto p = (*dec)->decode(u);
    if (!p || !*p) continue;
    const auto t1 = Clock::now();
    video::upload(r, **p);
    glFinish();
    const auto t2 = Clock::now();
    video::draw(r, 0, 0, static_cast<int>(kW), static_cast<int>(kH));
    glFinish();
    const auto t3 = Clock::now();
    SDL_GL_SwapWindow(window);
    const auto t4 = Clock::now();
    decode_s += seconds(t1 - t0);
    upload_s += seconds(t2 - t1);
    draw_s += seconds(t3 - t2);
    swap_s += seconds(t4 - t3);
    ++pictures;
  }
  return pictures / seconds(Clock::now() - begin);
}

}  // namespace

int main() {
  if (!std::getenv("DISPLAY")) {
    std::printf("viewer_bench: skipped (no DISPLAY)\n");
    return 0;
  }
  if (SDL_Init(SDL_INIT_VIDEO) != 0) return 1;
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_Window* window = SDL_CreateWindow("viewer_bench", 0, 0, kW, kH, SDL_WINDOW_OPENGL);
  if (!window || !SDL_GL_CreateContext(window)) {
    std::fprintf(stderr, "GL: %s\n", SDL_GetError());
    return 1;
  }
  SDL_GL_SetSwapInterval(0);
  auto renderer = video::VideoRenderer::create("#version 330 core");
  if (!renderer) return 1;
  const auto units = record();
  std::printf("GL renderer: %s\n", reinterpret_cast<const char*>(glGetString(GL_RENDERER)));
  // Taken in turns, so that a busy moment of the machine costs both alike.
  double ours = 0, bare = 0;
  for (int round = 0; round < 3; ++round) {
    ours += viewer_fps(units, **renderer, window);
    bare += bare_fps(units);
  }
  ours /= 3;
  bare /= 3;
  std::printf("decode + upload + draw 1080p: %.1f fps; bare decode: %.1f fps; %.2fx (goal >= 0.8x)\n",
              ours, bare, ours / bare);
  const double n = 3.0 * static_cast<double>(units.size()) / 1000.0;
  std::printf("  per picture: decode %.2f ms, upload %.2f ms, draw %.2f ms, present %.2f ms\n",
              decode_s / n, upload_s / n, draw_s / n, swap_s / n);
  return 0;
}
