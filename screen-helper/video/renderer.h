// The shared screen's picture on the GPU: its planes copied as they are into R8/RG8 textures and
// turned into RGB by a fragment shader (BT.709, limited range), drawn as a paint callback of the
// GUI's background layer, letterboxed into the window. Needs a current GL 3.3 core or 3.0
// context; used only on the thread that owns it.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "base/result.h"
#include "screen-helper/codec/codec.h"

namespace video {

struct Rect {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool operator==(const Rect&) const = default;
};

// The picture of w × h fitted into `screen` keeping its aspect ratio, centred, unrounded.
Rect placement(Rect screen, std::uint32_t w, std::uint32_t h);

struct TextureSize {
  std::uint32_t width = 0, height = 0;
  bool operator==(const TextureSize&) const = default;
};

class VideoRenderer {
 public:
  // Compiles the shader for `glsl_version` ("#version 330 core" or "#version 130").
  static base::Result<std::unique_ptr<VideoRenderer>> create(const char* glsl_version);
  ~VideoRenderer();
  VideoRenderer(const VideoRenderer&) = delete;
  VideoRenderer& operator=(const VideoRenderer&) = delete;

  // The sizes of ty, tu and tv as made; nothing before the first picture.
  std::optional<std::array<TextureSize, 3>> texture_sizes() const;
  // Increases each time the textures are made anew.
  std::uint32_t generation() const { return generation_; }

  // Internal state, used by the free functions below.
  unsigned program_ = 0, vao_ = 0;
  int mode_loc_ = -1, full_loc_ = -1;
  unsigned textures_[3] = {0, 0, 0};
  bool has_textures_ = false;
  std::uint32_t width_ = 0, height_ = 0;
  codec::PlaneLayout layout_ = codec::PlaneLayout::i420;
  int mode_ = 0;
  std::uint32_t generation_ = 0;
  std::array<TextureSize, 3> sizes_{};
  Rect rect_;                   // this frame's video rectangle in GUI points

 private:
  VideoRenderer() = default;
};

// Makes the textures match the size and layout; nothing when they already do.
void ensure_textures(VideoRenderer& r, std::uint32_t width, std::uint32_t height,
                     codec::PlaneLayout layout);
// Uploads `picture`'s planes (each only when it holds the rows it claims) and its mode. A
// picture with a zero side uploads nothing and keeps the textures.
void upload(VideoRenderer& r, const codec::DecodedPicture& picture);
// Takes the waiting picture out of `slot` (the viewer's FrameSlot) and uploads it, holding the
// slot's lock meanwhile.
template <class Slot>
void prepare(VideoRenderer& r, Slot& slot) {
  slot.take_and([&](const codec::DecodedPicture& p) { upload(r, p); });
}
// Draws the textures into `viewport` (GL pixels, origin bottom left), clipped by `scissor`.
void draw(VideoRenderer& r, int x, int y, int w, int h);
// Adds this frame's video callback at `rect` to `dl`, then the toolkit's render-state reset.
void new_callback(VideoRenderer& r, ImDrawList* dl, Rect rect);

}  // namespace video
