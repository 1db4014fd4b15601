// The viewer's window: an SDL2 window with an OpenGL context on the main thread, its event
// handler, the commands of the application, the connection state the overlay shows, full-screen
// switching and repaint scheduling. ViewerApp is owned and changed only by the main thread; the
// pipe threads reach it by posting events (Poster of run.h).
#pragma once

#include <SDL.h>
#include <imgui.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/value.h"
#include "base/result.h"
#include "screen-helper/entry/options.h"
#include "screen-helper/pipe/writer.h"
#include "screen-helper/viewer/run.h"

struct ImFont;
struct ImGuiContext;

namespace video {
class VideoRenderer;
}

namespace viewer {

using Clock = std::chrono::steady_clock;
using Now = std::function<Clock::time_point()>;

enum class ViewerState : std::uint8_t { Connecting = 0, Live = 1, Paused = 2, Lost = 3, Ended = 4 };

// One way to get a GL context: 3.3 core with GLSL 330, or 3.0 with GLSL 130.
struct GlAttempt {
  int major = 3;
  int minor = 3;
  bool core = true;
  const char* glsl = "#version 330 core";
};
// Makes a context for the window; the real one is SDL_GL_CreateContext.
using ContextCreator = std::function<base::Result<void*>(void*, const GlAttempt&)>;

struct Palette {
  using Rgba = std::array<std::uint8_t, 4>;
  Rgba backdrop, panel, text, muted, accent, live, outline;
  static const Palette& light();
  static const Palette& dark();
};


struct ViewerApp {
  ViewerApp(entry::ViewOptions options, std::shared_ptr<DecodeShared> shared, Now now);
  ~ViewerApp();
  ViewerApp(const ViewerApp&) = delete;
  ViewerApp& operator=(const ViewerApp&) = delete;

  entry::ViewOptions options;
  std::string title;
  bool start_fullscreen = false;
  std::shared_ptr<DecodeShared> shared;
  Now now;
  helper_pipe::Output* out = &helper_pipe::output();
  ContextCreator create_context;  // SDL_GL_CreateContext when empty

  ViewerState state = ViewerState::Connecting;
  std::optional<std::int64_t> clock_offset_us;
  std::optional<double> last_latency_ms;
  std::optional<LastFrame> last_frame_seen;
  std::optional<std::pair<float, float>> pointer_pos;
  std::optional<Clock::time_point> last_click_at;
  std::vector<double> latency_samples;
  std::uint32_t frames_shown = 0;
  bool shown_sent = false;
  bool is_fullscreen = false;
  Clock::time_point started_at;
  Clock::time_point bar_wanted_at;
  Clock::time_point last_report_at;

  // The window and its GL part; absent until set-up succeeded.
  SDL_Window* window = nullptr;
  SDL_GLContext gl = nullptr;
  bool gui_input = false;  // the toolkit's SDL and GL back ends are initialised
  std::shared_ptr<video::VideoRenderer> video;
  std::function<void()> release_window;  // set with the window
  float scale = 1.0f;  // the primary monitor's DPI / 96

  // The overlay's state: named boolean animations, the last pass, the repaint it asked for.
  FontPlan font_plan;  // read at start; the atlas borrows its bytes
  Fonts fonts;
  std::string baked;  // the characters the font atlas was built for
  bool baked_once = false;
  std::vector<ImWchar> glyph_ranges;
  std::map<std::string, float> animations;
  std::optional<Clock::time_point> last_pass_at;
  std::optional<Clock::duration> repaint_after;
  bool video_placed = false;  // this pass added the video callback

  bool leave = false;  // the event loop ends after this event
};

// Applies one command value; anything not understood is ignored.
void apply_command(ViewerApp& app, const json::Value& command);
// The state a Frame leaves.
ViewerState after_frame(ViewerState s);
// Whether `elapsed` since the first press makes a double click (under 0.4 s).
bool is_double_click(Clock::duration elapsed);
// A counted left press (not claimed by the toolkit) at `at`.
void left_press(ViewerApp& app, Clock::time_point at);
void toggle_fullscreen(ViewerApp& app);

// The initial inner size in logical units for a monitor of `w` × `h` pixels at `scale`.
std::pair<double, double> initial_size(int w, int h, float scale);

// Creates the window, its GL context (the attempts of VOKRA_SCREEN_GL or 3.3 core then 3.0) and
// the toolkit's back ends. On failure nothing is kept and the error is the line's text.
base::Result<void> setup_window(ViewerApp& app);
void handle_event(ViewerApp& app, const SDL_Event& event);
void redraw(ViewerApp& app);

// Process-wide event loop plumbing: the event type registered for ViewerUserEvent, a coalesced
// redraw request, and the Quit flag that a full SDL queue cannot lose.
struct EventLoop {
  static base::Result<void> create();  // SDL_Init(SDL_INIT_VIDEO) and the event type
  static Uint32 user_type();
  static void request_redraw();
  static bool quit_requested();
  static void clear_redraw();
};
// The Poster over the SDL queue.
class SdlPoster : public Poster {
 public:
  void post(ViewerUserEvent event) override;
};

// Sleeps `delay`, then requests a redraw (the body of a detached repaint thread).
void redraw_later(Clock::duration delay);

// Runs the loop until the handler leaves it.
void run_loop(ViewerApp& app);

}  // namespace viewer
