/*
 * Draws decoded YUV pictures with OpenGL. upload copies the luma and chroma planes unchanged into
 * one- or two-channel textures, and a two-triangle shader converts them to RGB per pixel.
 * ensure_textures remakes the three textures only when the size or layout changes, and counts each
 * remake in generation_. new_callback records the video rectangle and queues paint_callback in an
 * ImGui draw list. When the GUI renders, paint_callback maps GUI points to framebuffer pixels and
 * calls draw with that viewport and scissor.
 */
#include "screen-helper/video/renderer.h"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <cmath>
#include <string>


namespace video {
namespace {

// Six corners form two triangles taken by gl_VertexID, so no vertex buffer is needed. uv's y is
// flipped so texture row 0, the picture's top row, lands at the top; for example, corner (-1, 1)
// gets uv (0, 0).
constexpr const char* kVertex = R"(
out vec2 uv;
void main() {
  vec2 corners[6] = vec2[6](vec2(-1.0, -1.0), vec2(1.0, -1.0), vec2(-1.0, 1.0),
                            vec2(-1.0, 1.0), vec2(1.0, -1.0), vec2(1.0, 1.0));
  vec2 p = corners[gl_VertexID];
  gl_Position = vec4(p, 0.0, 1.0);
  uv = vec2((p.x + 1.0) * 0.5, (1.0 - p.y) * 0.5);
}
)";

// BT.709, limited range unless `full`; NV12 keeps U and V in tu's red and green.
constexpr const char* kFragment = R"(
in vec2 uv;
out vec4 colour;
uniform sampler2D ty;
uniform sampler2D tu;
uniform sampler2D tv;
uniform int mode;
uniform int full;
void main() {
  float y0 = texture(ty, uv).r;
  float u;
  float v;
  if (mode == 0) {
    u = texture(tu, uv).r;
    v = texture(tv, uv).r;
  } else {
    vec2 c = texture(tu, uv).rg;
    u = c.r;
    v = c.g;
  }
  float y = y0;
  if (full == 0) {
    y = (y0 - 16.0 / 255.0) * (255.0 / 219.0);
    u = (u - 128.0 / 255.0) * (255.0 / 224.0);
    v = (v - 128.0 / 255.0) * (255.0 / 224.0);
  } else {
    u = u - 0.5;
    v = v - 0.5;
  }
  float r = y + 1.5748 * v;
  float g = y - 0.1873 * u - 0.4681 * v;
  float b = y + 1.8556 * u;
  colour = vec4(clamp(vec3(r, g, b), 0.0, 1.0), 1.0);
}
)";

// Returns the shader id, or an error carrying the driver's log. A shader that fails to compile is
// deleted here.
base::Result<GLuint> compile(GLenum kind, const std::string& source) {
  const GLuint s = glCreateShader(kind);
  const char* text = source.c_str();
  glShaderSource(s, 1, &text, nullptr);
  glCompileShader(s);
  GLint ok = 0;
  glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    char log[1024] = {};
    glGetShaderInfoLog(s, sizeof log - 1, nullptr, log);
    glDeleteShader(s);
    return base::fail(base::Error(std::string("sombreador yuv: ") + log));
  }
  return s;
}

GLuint make_texture(GLenum format, std::uint32_t w, std::uint32_t h) {
  GLuint t = 0;
  glGenTextures(1, &t);
  glBindTexture(GL_TEXTURE_2D, t);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // Interleaved chroma uses two-channel RG8; everything else is single-channel. Storage is
  // allocated with no data until write_plane fills it.
  const GLenum pixel = format == GL_RG8 ? GL_RG : GL_RED;
  glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(format), static_cast<GLsizei>(w),
               static_cast<GLsizei>(h), 0, pixel, GL_UNSIGNED_BYTE, nullptr);
  return t;
}

// Writes rows of `w` texels of `texel` bytes, `stride` bytes apart, when `bytes` holds them.
void write_plane(GLuint texture, GLenum pixel, std::size_t texel, const codec::PlaneBytes& bytes,
                 std::size_t stride, std::uint32_t w, std::uint32_t h) {
  // The last row needs only w texels, not a full stride. For 64 × 64 luma with stride 64 that is
  // 64 × 63 + 64 = 4096 bytes. upload never passes h = 0, so h - 1 cannot wrap.
  if (bytes.size() < stride * (h - 1) + w * texel) return;
  glBindTexture(GL_TEXTURE_2D, texture);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // Row length in texels lets GL skip each row's padding. Alignment is 1 because strides need not
  // be multiples of 4. Both settings go back to GL's defaults afterwards.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(stride / texel));
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h), pixel,
                  GL_UNSIGNED_BYTE, bytes.data());
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
}

void paint_callback(const ImDrawList*, const ImDrawCmd* cmd) {
  auto& r = *static_cast<VideoRenderer*>(cmd->UserCallbackData);
  // ImGui clip rectangles are in GUI points from DisplayPos with a top-left origin, while GL wants
  // framebuffer pixels from the bottom left. For example, a display height of 600 at scale 2 gives
  // fb_h 1200, and a clip bottom at y 100 puts the scissor's lower edge at 1200 − 200 = 1000.
  const ImDrawData* data = ImGui::GetDrawData();
  const ImVec2 scale = data->FramebufferScale;
  const float fb_h = data->DisplaySize.y * scale.y;
  const ImVec2 off = data->DisplayPos;
  const Rect v = r.rect_;
  const Rect c{cmd->ClipRect.x, cmd->ClipRect.y, cmd->ClipRect.z, cmd->ClipRect.w};
  glScissor(static_cast<GLint>((c.x0 - off.x) * scale.x),
            static_cast<GLint>(fb_h - (c.y1 - off.y) * scale.y),
            static_cast<GLsizei>((c.x1 - c.x0) * scale.x),
            static_cast<GLsizei>((c.y1 - c.y0) * scale.y));
  // The viewport covers the whole rounded video rectangle; the scissor above trims it to the clip.
  draw(r, static_cast<int>(std::lround((v.x0 - off.x) * scale.x)),
       static_cast<int>(std::lround(fb_h - (v.y1 - off.y) * scale.y)),
       static_cast<int>(std::lround((v.x1 - v.x0) * scale.x)),
       static_cast<int>(std::lround((v.y1 - v.y0) * scale.y)));
}

}  // namespace

// Scales by the smaller ratio and centres the result. Example: screen 0,0–1000,500 and a 1920 ×
// 1080 picture give sx ≈ 0.521 and sy ≈ 0.463, so the picture is about 889 × 500 at x ≈
// 55.6–944.4. A NaN height ratio (0/0) falls back to the width ratio.
Rect placement(Rect screen, std::uint32_t w, std::uint32_t h) {
  const float fw = static_cast<float>(w), fh = static_cast<float>(h);
  const float sx = (screen.x1 - screen.x0) / fw;
  const float sy = (screen.y1 - screen.y0) / fh;
  const float scale = std::isnan(sy) ? sx : std::min(sx, sy);
  const float cx = (screen.x0 + screen.x1) / 2, cy = (screen.y0 + screen.y1) / 2;
  const float hw = scale * fw / 2, hh = scale * fh / 2;
  return {cx - hw, cy - hh, cx + hw, cy + hh};
}

base::Result<std::unique_ptr<VideoRenderer>> VideoRenderer::create(const char* glsl_version) {
  // glsl_version becomes the first line of both shaders, which carry no #version of their own.
  const std::string head = std::string(glsl_version) + "\n";
  auto vs = compile(GL_VERTEX_SHADER, head + kVertex);
  if (!vs) return base::fail(std::move(vs).error());
  auto fs = compile(GL_FRAGMENT_SHADER, head + kFragment);
  if (!fs) {
    glDeleteShader(*vs);
    return base::fail(std::move(fs).error());
  }
  std::unique_ptr<VideoRenderer> r(new VideoRenderer());
  r->program_ = glCreateProgram();
  glAttachShader(r->program_, *vs);
  glAttachShader(r->program_, *fs);
  // The output binding must come before linking, which is when it takes effect.
  glBindFragDataLocation(r->program_, 0, "colour");
  glLinkProgram(r->program_);
  // Deleting attached shaders only marks them; they are freed along with the program. On link
  // failure, returning drops r, whose destructor deletes the program.
  glDeleteShader(*vs);
  glDeleteShader(*fs);
  GLint ok = 0;
  glGetProgramiv(r->program_, GL_LINK_STATUS, &ok);
  if (!ok) {
    char log[1024] = {};
    glGetProgramInfoLog(r->program_, sizeof log - 1, nullptr, log);
    return base::fail(base::Error(std::string("sombreador yuv: ") + log));
  }
  glUseProgram(r->program_);
  // Sampler units are fixed once: ty, tu and tv read units 0, 1 and 2, matching the binding loop
  // in draw.
  glUniform1i(glGetUniformLocation(r->program_, "ty"), 0);
  glUniform1i(glGetUniformLocation(r->program_, "tu"), 1);
  glUniform1i(glGetUniformLocation(r->program_, "tv"), 2);
  r->mode_loc_ = glGetUniformLocation(r->program_, "mode");
  r->full_loc_ = glGetUniformLocation(r->program_, "full");
  glUniform1i(r->mode_loc_, 0);
  glUniform1i(r->full_loc_, 0);
  glUseProgram(0);
  // An empty vertex array, because the core profile needs one bound to draw even with no
  // attributes.
  glGenVertexArrays(1, &r->vao_);
  return r;
}

VideoRenderer::~VideoRenderer() {
  if (has_textures_) glDeleteTextures(3, textures_);
  if (vao_) glDeleteVertexArrays(1, &vao_);
  if (program_) glDeleteProgram(program_);
}

std::optional<std::array<TextureSize, 3>> VideoRenderer::texture_sizes() const {
  if (!has_textures_) return std::nullopt;
  return sizes_;
}

void ensure_textures(VideoRenderer& r, std::uint32_t width, std::uint32_t height,
                     codec::PlaneLayout layout) {
  if (r.has_textures_ && r.width_ == width && r.height_ == height && r.layout_ == layout) return;
  const std::uint32_t w = std::max(1u, width), h = std::max(1u, height);
  // Chroma is half size rounded up, so width 1919 gives 1919 − 959 = 960. max(1, …) keeps every
  // texture at least 1 × 1.
  const std::uint32_t cw = std::max(1u, width - width / 2), ch = std::max(1u, height - height / 2);
  const bool nv12 = layout == codec::PlaneLayout::nv12;
  // NV12 has no separate V plane, so tv becomes a 1 × 1 placeholder and three textures always
  // exist.
  GLuint made[3] = {make_texture(GL_R8, w, h), make_texture(nv12 ? GL_RG8 : GL_R8, cw, ch),
                    nv12 ? make_texture(GL_R8, 1, 1) : make_texture(GL_R8, cw, ch)};
  // The new textures are made before the old ones are deleted, and the recorded size, layout and
  // generation are updated last.
  if (r.has_textures_) glDeleteTextures(3, r.textures_);
  std::copy(std::begin(made), std::end(made), r.textures_);
  r.sizes_ = {TextureSize{w, h}, TextureSize{cw, ch},
              nv12 ? TextureSize{1, 1} : TextureSize{cw, ch}};
  r.has_textures_ = true;
  r.width_ = width;
  r.height_ = height;
  r.layout_ = layout;
  ++r.generation_;
}

void upload(VideoRenderer& r, const codec::DecodedPicture& p) {
  if (p.width == 0 || p.height == 0) return;
  ensure_textures(r, p.width, p.height, p.layout);
  // Uses the same rounded-up chroma size as ensure_textures, so each write fits its texture.
  const std::uint32_t cw = p.width - p.width / 2, ch = p.height - p.height / 2;
  write_plane(r.textures_[0], GL_RED, 1, p.y, p.stride_y, p.width, p.height);
  if (p.layout == codec::PlaneLayout::nv12) {
    write_plane(r.textures_[1], GL_RG, 2, p.u, p.stride_u, cw, ch);
  } else {
    write_plane(r.textures_[1], GL_RED, 1, p.u, p.stride_u, cw, ch);
    write_plane(r.textures_[2], GL_RED, 1, p.v, p.stride_v, cw, ch);
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  // The layout's value becomes the shader's mode. Mode 0 reads U and V from separate textures; any
  // other mode reads them as red and green of tu.
  r.mode_ = static_cast<int>(p.layout);
}

void draw(VideoRenderer& r, int x, int y, int w, int h) {
  if (!r.has_textures_) return;
  glViewport(x, y, w, h);
  glDisable(GL_BLEND);
  glUseProgram(r.program_);
  // The mode is set on every draw, because upload can change it between frames.
  glUniform1i(r.mode_loc_, r.mode_);
  glUniform1i(r.full_loc_, 0);
  // Unit i gets texture i, matching the sampler units set in create.
  for (int i = 0; i < 3; ++i) {
    glActiveTexture(GL_TEXTURE0 + i);
    glBindTexture(GL_TEXTURE_2D, r.textures_[i]);
  }
  glBindVertexArray(r.vao_);
  glDrawArrays(GL_TRIANGLES, 0, 6);
  glBindVertexArray(0);
  glActiveTexture(GL_TEXTURE0);
}

void new_callback(VideoRenderer& r, ImDrawList* dl, Rect rect) {
  r.rect_ = rect;
  // The pushed clip makes the callback's ClipRect the video rectangle intersected with the current
  // clip, and paint_callback turns that into the scissor.
  dl->PushClipRect({rect.x0, rect.y0}, {rect.x1, rect.y1}, true);
  dl->AddCallback(paint_callback, &r);
  // draw changes the viewport, program, vertex array, blending and textures. The reset callback
  // has the GUI backend restore its own state before later commands.
  dl->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
  dl->PopClipRect();
}

}  // namespace video
