// The view sub-command's skeleton: the state the window shares with the two pipe threads, the
// threads themselves ("stdin" reads records, "decode" owns the decoder), and the one writer of
// the JSON lines on standard output.
//
// Records in: kind 1 (media header + one H.264 access unit) goes to the frame queue, kind 2 (one
// JSON value) to the window as a command, any other kind is dropped. Lines out, each compact
// with sorted keys: {"ev":"key"} (a frame refused or a decode error), {"ev":"error","msg":..},
// and the window's "shown", "report" and "closed".
//
// Neither thread is ever joined: both end with the process wherever they are.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <imgui.h>

#include <string>

#include "base/json/value.h"
#include "base/result.h"
#include "base/sync/channel.h"
#include "screen-helper/codec/codec.h"
#include "screen-helper/entry/options.h"
#include "screen-helper/pipe/reader.h"
#include "screen-helper/pipe/writer.h"

namespace viewer {

inline constexpr std::size_t kFrameQueueCapacity = 64;

// What the other threads post to the window's event loop.
struct ViewerUserEvent {
  enum class Kind : std::uint8_t { Frame, Command, Quit };
  Kind kind = Kind::Frame;
  json::Value command;  // Command only
};

// The posting handle of the event loop. post never blocks; a refused post is dropped.
class Poster {
 public:
  virtual ~Poster() = default;
  virtual void post(ViewerUserEvent event) = 0;
};

// The newest decoded picture, waiting for the next redraw; a newer one replaces it.
class FrameSlot {
 public:
  void put(codec::DecodedPicture picture) {
    std::lock_guard lock(mu_);
    picture_ = std::move(picture);
  }
  std::optional<codec::DecodedPicture> take() {
    std::lock_guard lock(mu_);
    return std::exchange(picture_, std::nullopt);
  }
  // Takes the waiting picture and hands it to `use` while still holding the lock, so that the
  // decode thread does not free planes that are being uploaded. False when none waits.
  template <class F>
  bool take_and(F&& use) {
    std::lock_guard lock(mu_);
    if (!picture_) return false;
    codec::DecodedPicture p = std::move(*picture_);
    picture_.reset();
    use(p);
    return true;
  }
  bool waiting() {
    std::lock_guard lock(mu_);
    return picture_.has_value();
  }

 private:
  std::mutex mu_;
  std::optional<codec::DecodedPicture> picture_;
};

struct LastFrame {
  std::uint64_t seq = 0;
  std::uint64_t capture_us = 0;
  bool operator==(const LastFrame&) const = default;
};

// Written by the decode thread, read by the window. Each member has its own lock (queue none),
// and nobody holds two at once.
class DecodeShared {
 public:
  FrameSlot frame_slot;
  // Frames still waiting in the frame queue right after the decode thread took one.
  std::atomic<std::uint32_t> queue{0};

  void set_last_frame(LastFrame f) {
    std::lock_guard lock(last_mu_);
    last_frame_ = f;
  }
  std::optional<LastFrame> last_frame() {
    std::lock_guard lock(last_mu_);
    return last_frame_;
  }
  void set_picture_size(std::uint32_t w, std::uint32_t h) {
    std::lock_guard lock(size_mu_);
    picture_size_ = {w, h};
  }
  std::pair<std::uint32_t, std::uint32_t> picture_size() {
    std::lock_guard lock(size_mu_);
    return picture_size_;
  }

 private:
  std::mutex last_mu_;
  std::optional<LastFrame> last_frame_;
  std::mutex size_mu_;
  std::pair<std::uint32_t, std::uint32_t> picture_size_{0, 0};
};

// Frame payloads (media header + access unit), moved from "stdin" to "decode" uncopied.
using FrameQueue = base::sync::Channel<std::vector<std::uint8_t>>;
using DecoderOpener = std::function<base::Result<std::unique_ptr<codec::Decoder>>()>;

// A kind-2 payload as one JSON value, blanks around it allowed; nothing when it is not one.
std::optional<json::Value> read_command(std::span<const std::uint8_t> payload);

// Writes `event` compactly, members in key order, as one line, flushed. A failed write is
// ignored: the line is lost and the caller goes on.
void emit_event(const json::Value& event, helper_pipe::Output& out = helper_pipe::output());

// Reads records until the end of the input or an error (a record over 16 MiB too), then closes
// the queue and posts Quit.
void stdin_thread(helper_pipe::Stdin& in, FrameQueue& queue, Poster& poster,
                  helper_pipe::Output& out = helper_pipe::output());

// Opens the decoder and decodes the queued frames until the queue is closed and empty. When
// the decoder cannot be opened: one "error" line, the queue closed (later frames are refused
// with "key" lines), Quit posted.
void decode_thread(const DecoderOpener& open, FrameQueue& queue, Poster& poster,
                   DecodeShared& shared, helper_pipe::Output& out = helper_pipe::output());

// The GUI fonts: one font per family, the first font holding a glyph draws it. Null for the
// toolkit's built-in font.
struct Fonts {
  ImFont* ui = nullptr;
  ImFont* sb = nullptr;
};

// The font files of the two families ("ui" and the semibold "sb"), in drawing order, each read
// whole; a file that cannot be read is left out without a trace.
struct FontFile {
  std::string name;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;  // one read per file
  int face = 0;  // index in a collection
  std::string path;
};
struct FontPlan {
  std::vector<FontFile> proportional;
  std::vector<FontFile> sb;
};
enum class FontFamily : std::uint8_t { proportional, sb };

// VOKRA_SCREEN_FONTS when set and valid UTF-8, else /usr/share/fonts.
std::string font_folder();
// Reads `path` into `family` (at its start when `first`, else at its end); false when unreadable.
bool add_font(FontPlan& plan, std::string name, const std::string& path, int face,
              FontFamily family, bool first);
// "ui", "ui-sb", "cjk-sc", "cjk-jp", "cjk-kr" and "hi" from `folder`; `sb` then gets every
// proportional font it does not hold yet.
FontPlan plan_fonts(const std::string& folder);
// Builds the atlas anew with the glyphs of `text` (and Latin-1) from the plan; `ranges` keeps
// the glyph ranges alive as long as the atlas. No font in the plan: the built-in font.
// The fonts are baked at `pixels_per_point` times their size in points.
Fonts install_fonts(ImFontAtlas& atlas, const FontPlan& plan, const std::string& text,
                    std::vector<ImWchar>& ranges, float pixels_per_point = 1.0f);

struct GlAttempt;

// The seams of the sub-command; the real ones when left empty.
struct Seams {
  DecoderOpener open_decoder;
  // Makes a GL context for the window; SDL_GL_CreateContext when empty.
  std::function<base::Result<void*>(void* window, const GlAttempt& attempt)> create_context;
  std::function<std::chrono::steady_clock::time_point()> now;
  int input_fd = 0;
  helper_pipe::Output* out = nullptr;  // standard output when null
};

// The sub-command: fails only when the event loop cannot be created (before any thread starts).
base::Result<void> run(entry::ViewOptions options, Seams seams = {});

}  // namespace viewer
