/*
 * Runs the viewer's SDL window and event loop. Other threads hand frames, JSON commands, quit and
 * redraw requests to the loop as events of one registered SDL user type. setup_window makes the
 * hidden window, tries GL contexts in order, then sets up the video renderer, ImGui and fonts
 * before showing it. handle_event dispatches each event: redraw requests are coalesced by a
 * pending flag that redraw clears first, and each redraw may schedule the next one. Under the x11
 * driver, X errors end the process once, with its output flushed.
 */
#include "screen-helper/viewer/window.h"

#include <GL/gl.h>
#include <X11/Xlib.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/log.h"
#include "screen-helper/video/renderer.h"
#include "screen-helper/viewer/latency.h"
#include "screen-helper/viewer/overlay.h"

namespace viewer {
namespace {

using namespace std::chrono_literals;

// Values of e.user.code for events of the single registered type; data1 is used only by kCommand.
enum UserCode : Sint32 { kFrame = 0, kCommand = 1, kQuit = 2, kRedraw = 3 };

// Stays 0 until EventLoop::create registers the type; handle_event treats no event as a user event
// while it is 0.
std::atomic<Uint32> g_user_type{0};
// Set by the first request_redraw and cleared at the start of redraw, so requests in between queue
// only one kRedraw.
std::atomic<bool> g_redraw_pending{false};
// Read by run_loop's condition, so a Quit post stops the loop even before its kQuit event is
// taken.
std::atomic<bool> g_quit{false};

constexpr const char* kNoConfiguration = "superficie sin configuración";

// Xlib's own handlers end the process with exit() on whichever thread meets the error. When the
// window is destroyed from outside, the event loop and a thread waking it (SDL's wake-up sends an
// X event) meet one at about the same moment; exit() then runs the exit handlers, which destroy
// objects the other threads still use, twice when both threads call it. The viewer's handlers
// take errors one at a time, tell the first and end the process at once, with its output
// flushed and without exit handlers; a thread meeting a second error waits for that end. Errors
// SDL expects are caught by handlers it installs around the calls that may make them.
std::mutex& x_error_mutex() {
  static auto* m = new std::mutex;  // never destroyed: threads may wait on it to the end
  return *m;
}

// _Exit skips atexit handlers and static destructors, so the log and every C stream are flushed by
// hand first.
[[noreturn]] void end_on_x_failure(const std::string& what) {
  base::log::get("vokra_screen::viewer")->error("X: {}", what);
  base::log::get("vokra_screen::viewer")->flush();
  std::fflush(nullptr);
  std::_Exit(1);
}

// The mutex is never released, so any thread meeting a second error, of either kind, blocks here
// until the process is gone. The message names the request's major and minor codes and the
// server's text, and view_test looks for its prefix.
int on_x_error(Display* d, XErrorEvent* e) {
  x_error_mutex().lock();  // never unlocked: this thread ends the process
  char text[256] = "";
  XGetErrorText(d, e->error_code, text, sizeof text);
  end_on_x_failure(std::string("error de la petición ") + std::to_string(e->request_code) + "." +
                   std::to_string(e->minor_code) + ": " + text);
}

int on_x_io_error(Display*) {
  x_error_mutex().lock();
  end_on_x_failure("conexión con el servidor X perdida");
}

void handle_x_errors_in_turn() {
  const char* driver = SDL_GetCurrentVideoDriver();
  // Only SDL's x11 driver goes through Xlib; under wayland no handler is set. This has to follow
  // SDL_Init, before which there is no current driver.
  if (!driver || std::strcmp(driver, "x11") != 0) return;
  XSetErrorHandler(on_x_error);
  XSetIOErrorHandler(on_x_io_error);
}

// The event owns command from here on, and handle_event frees it; when SDL refuses the event (a
// return other than 1) it is freed here instead.
void push(Sint32 code, json::Value* command = nullptr) {
  SDL_Event e{};
  e.type = g_user_type.load();
  e.user.code = code;
  e.user.data1 = command;
  if (SDL_PushEvent(&e) != 1) delete command;  // refused: dropped
}

void emit_closed(ViewerApp& app) {
  emit_event(json::Value(json::Value::Object{{"ev", "closed"}}), *app.out);
}

void emit_error(ViewerApp& app, const std::string& msg) {
  emit_event(json::Value(json::Value::Object{{"ev", "error"}, {"msg", msg}}), *app.out);
}

// 3.3 core with GLSL 330 first, then 3.0 with GLSL 130. VOKRA_SCREEN_GL set to "3.3" or "3.0"
// leaves only that one, and any other value is ignored.
std::vector<GlAttempt> attempts() {
  const GlAttempt gl33{3, 3, true, "#version 330 core"};
  const GlAttempt gl30{3, 0, false, "#version 130"};
  const char* pick = std::getenv("VOKRA_SCREEN_GL");
  if (pick && std::string_view(pick) == "3.3") return {gl33};
  if (pick && std::string_view(pick) == "3.0") return {gl30};
  return {gl33, gl30};
}

// The default context maker: sets the version, profile and flags for this attempt, then creates. A
// failure carries SDL's own text.
base::Result<void*> sdl_context(void* w, const GlAttempt& a) {
  auto* window = static_cast<SDL_Window*>(w);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, a.major);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, a.minor);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, a.core ? SDL_GL_CONTEXT_PROFILE_CORE : 0);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
  SDL_GLContext c = SDL_GL_CreateContext(window);
  if (!c) return base::fail(base::Error(SDL_GetError()));
  return static_cast<void*>(c);
}

// Matched as substrings of GL_RENDERER; the result only picks a log line.
bool is_software(std::string_view renderer) {
  return renderer.find("llvmpipe") != std::string_view::npos ||
         renderer.find("softpipe") != std::string_view::npos ||
         renderer.find("Software") != std::string_view::npos;
}

// (Re)builds the font atlas for the characters now in use.
void bake_fonts(ViewerApp& app, bool rebuild_texture) {
  // Bakes on the first call, then only when the set of characters in use has changed. Glyphs are
  // baked at app.scale, and FontGlobalScale undoes that for drawing in points. setup_window passes
  // false because no font texture exists yet, while redraw passes true so that a new atlas
  // replaces the uploaded texture.
  const std::string text = texts_in_use(app);
  if (text == app.baked && app.baked_once) return;
  app.baked = text;
  app.baked_once = true;
  ImGuiIO& io = ImGui::GetIO();
  app.fonts = install_fonts(*io.Fonts, app.font_plan, text, app.glyph_ranges, app.scale);
  io.FontGlobalScale = 1.0f / app.scale;
  io.FontDefault = app.fonts.ui;
  if (rebuild_texture) {
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
  }
}

}  // namespace






// A press within the double-click interval of the previous one toggles full screen and forgets
// that press, so a third press starts a new pair.
void left_press(ViewerApp& app, Clock::time_point at) {
  if (app.last_click_at && is_double_click(at - *app.last_click_at)) {
    toggle_fullscreen(app);
    app.last_click_at.reset();
  } else {
    app.last_click_at = at;
  }
}

// The flag flips even without a window. SDL is told only when one exists, using desktop full
// screen rather than a mode change.
void toggle_fullscreen(ViewerApp& app) {
  const bool was = app.is_fullscreen;
  app.is_fullscreen = !was;
  if (app.window) SDL_SetWindowFullscreen(app.window, was ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP);
}


// An SDL_VIDEODRIVER set by the user is left alone. Otherwise wayland is tried first when
// WAYLAND_DISPLAY is set, with x11 as the fallback.
base::Result<void> EventLoop::create() {
  // A desktop window or none: SDL's offscreen and framebuffer drivers would give the viewer a
  // window nobody can see.
  if (!std::getenv("SDL_VIDEODRIVER")) {
    SDL_SetHint(SDL_HINT_VIDEODRIVER, std::getenv("WAYLAND_DISPLAY") ? "wayland,x11" : "x11");
  }
  if (SDL_Init(SDL_INIT_VIDEO) != 0) return base::fail(base::Error(SDL_GetError()));
  handle_x_errors_in_turn();
  const Uint32 type = SDL_RegisterEvents(1);
  // SDL_RegisterEvents returns (Uint32)-1 when no user types are left.
  if (type == static_cast<Uint32>(-1)) return base::fail(base::Error(SDL_GetError()));
  g_user_type = type;
  return {};
}
Uint32 EventLoop::user_type() { return g_user_type.load(); }
void EventLoop::request_redraw() {
  // exchange lets only the first of several concurrent requests push the event.
  if (!g_redraw_pending.exchange(true)) push(kRedraw);
}
bool EventLoop::quit_requested() { return g_quit.load(); }
void EventLoop::clear_redraw() { g_redraw_pending = false; }

// Called from other threads. Quit sets g_quit before pushing, so the loop stops even if the push
// is refused.
void SdlPoster::post(ViewerUserEvent event) {
  switch (event.kind) {
    case ViewerUserEvent::Kind::Frame: push(kFrame); break;
    case ViewerUserEvent::Kind::Command: push(kCommand, new json::Value(std::move(event.command))); break;
    case ViewerUserEvent::Kind::Quit:
      g_quit = true;
      push(kQuit);
      break;
  }
}

// Runs on a detached thread that sleeps for the delay and then asks for a redraw.
void redraw_later(Clock::duration delay) {
  std::this_thread::sleep_for(delay);
  EventLoop::request_redraw();
}

base::Result<void> setup_window(ViewerApp& app) {
  if (app.window) return {};
  // 1920x1080 is used when the display bounds cannot be read. The scale is dpi/96, e.g. 144 dpi
  // gives 1.5, and 1 when no DPI is known.
  SDL_Rect bounds{0, 0, 1920, 1080};
  SDL_GetDisplayBounds(0, &bounds);
  float dpi = 0;
  app.scale = SDL_GetDisplayDPI(0, &dpi, nullptr, nullptr) == 0 && dpi > 0 ? dpi / 96.0f : 1.0f;
  const auto [w, h] = initial_size(bounds.w, bounds.h, app.scale);
  const std::string title = app.title + " \u00b7 Vokra";
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  // Sizes are in points times scale; the window starts hidden and is shown only once everything
  // below has succeeded.
  SDL_Window* window = SDL_CreateWindow(
      title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
      static_cast<int>(std::lround(w * app.scale)), static_cast<int>(std::lround(h * app.scale)),
      SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_HIDDEN);
  if (!window) return base::fail(base::Error(SDL_GetError()));
  SDL_SetWindowMinimumSize(window, static_cast<int>(std::lround(480 * app.scale)),
                           static_cast<int>(std::lround(300 * app.scale)));

  // failure keeps the last attempt's error text. A context that is made but cannot be made
  // current, or reports no GL version, is deleted and gives the fixed text instead.
  std::string failure = kNoConfiguration;
  SDL_GLContext gl = nullptr;
  const char* glsl = nullptr;
  for (const GlAttempt& a : attempts()) {
    auto c = app.create_context ? app.create_context(window, a) : sdl_context(window, a);
    if (!c) {
      failure = c.error().display();
      continue;
    }
    if (SDL_GL_MakeCurrent(window, *c) != 0 || !glGetString(GL_VERSION)) {
      SDL_GL_DeleteContext(*c);
      failure = kNoConfiguration;
      continue;
    }
    gl = *c;
    glsl = a.glsl;
    break;
  }
  if (!gl) {
    SDL_DestroyWindow(window);
    return base::fail(base::Error(failure));
  }
  const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  if (renderer && is_software(renderer)) {
    base::log::get("vokra_screen::viewer")->info("GPU por software: {}", renderer);
  }
  // Swaps without vsync when the driver allows it, and with vsync otherwise.
  if (SDL_GL_SetSwapInterval(0) != 0) SDL_GL_SetSwapInterval(1);

  auto video = video::VideoRenderer::create(glsl);
  if (!video) {
    SDL_GL_DeleteContext(gl);
    SDL_DestroyWindow(window);
    return base::fail(std::move(video).error());
  }
  app.window = window;
  app.gl = gl;
  app.video = std::move(*video);
  // Teardown order: atlas, then renderer while the context lives, then the ImGui backends, context
  // and window. Nulling the pointers makes redraw and handle_event see no window. It captures app
  // by reference, so app must outlive the call.
  app.release_window = [&app] {
    ImGui::GetIO().Fonts->Clear();  // before the plan's bytes go
    app.video.reset();
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplSDL2_Shutdown();
    SDL_GL_DeleteContext(app.gl);
    SDL_DestroyWindow(app.window);
    app.gl = nullptr;
    app.window = nullptr;
  };
  ImGui_ImplSDL2_InitForOpenGL(window, gl);
  ImGui_ImplOpenGL3_Init(glsl);
  app.gui_input = true;
  bake_fonts(app, false);
  if (app.start_fullscreen) {
    app.is_fullscreen = true;
    SDL_SetWindowFullscreen(window, SDL_WINDOW_FULLSCREEN_DESKTOP);
  }
  SDL_ShowWindow(window);
  // Queues the first paint.
  EventLoop::request_redraw();
  return {};
}

void redraw(ViewerApp& app) {
  // Cleared before drawing, so a request made during this pass queues another.
  EventLoop::clear_redraw();
  if (!app.window || !app.gl) return;
  // Sampled before the frame is drawn; track_frame runs only when a frame was waiting at that
  // moment.
  const bool waiting = app.shared->frame_slot.waiting();
  bake_fonts(app, true);
  // Reset on each pass; whatever value it holds after the overlay is drawn decides the next
  // repaint.
  app.repaint_after.reset();
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplSDL2_NewFrame();
  // X11 windows are sized in pixels; the GUI works in points of the monitor's scale.
  if (app.scale != 1.0f) {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = {io.DisplaySize.x / app.scale, io.DisplaySize.y / app.scale};
    io.DisplayFramebufferScale = {io.DisplayFramebufferScale.x * app.scale,
                                  io.DisplayFramebufferScale.y * app.scale};
    if (ImGui::IsMousePosValid()) io.MousePos = {io.MousePos.x / app.scale, io.MousePos.y / app.scale};
  }
  ImGui::NewFrame();
  draw_overlay(app);
  ImGui::Render();
  int fw = 0, fh = 0;
  SDL_GL_GetDrawableSize(app.window, &fw, &fh);
  glViewport(0, 0, std::max(fw, 1), std::max(fh, 1));
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  // The video is drawn first and the ImGui draw data after it, so the overlay lies on top.
  if (app.video_placed) video::prepare(*app.video, app.shared->frame_slot);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  SDL_GL_SwapWindow(app.window);
  if (waiting) track_frame(app);
  report_tick(app);
  // Nothing is scheduled for no value or one of 1 s or more, an immediate request is made for zero
  // or less, and otherwise a thread waits, e.g. 250 ms.
  if (!app.repaint_after || *app.repaint_after >= 1s) return;
  if (*app.repaint_after <= Clock::duration::zero()) {
    EventLoop::request_redraw();
    return;
  }
  try {
    std::thread(redraw_later, *app.repaint_after).detach();
  } catch (const std::system_error&) {
    EventLoop::request_redraw();  // no thread: repaint at once rather than never
  }
}

void handle_event(ViewerApp& app, const SDL_Event& e) {
  // The != 0 check keeps an unregistered type from matching events whose type is 0.
  if (e.type == g_user_type.load() && g_user_type.load() != 0) {
    switch (e.user.code) {
      case kFrame:
        app.state = after_frame(app.state);
        EventLoop::request_redraw();
        break;
      case kCommand: {
        // Takes back ownership of the value that push handed to SDL, so it is freed even when null
        // checks fail.
        std::unique_ptr<json::Value> command(static_cast<json::Value*>(e.user.data1));
        if (command) apply_command(app, *command);
        EventLoop::request_redraw();
        break;
      }
      case kQuit: app.leave = true; break;
      case kRedraw: redraw(app); break;
    }
    return;
  }
  // Without a window, system events are ignored.
  if (!app.window) return;
  if (app.gui_input) ImGui_ImplSDL2_ProcessEvent(&e);
  switch (e.type) {
    case SDL_QUIT:
      emit_closed(app);
      app.leave = true;
      break;
    case SDL_WINDOWEVENT:
      switch (e.window.event) {
        case SDL_WINDOWEVENT_CLOSE:
          emit_closed(app);
          app.leave = true;
          break;
        case SDL_WINDOWEVENT_SIZE_CHANGED:
        case SDL_WINDOWEVENT_EXPOSED:
        case SDL_WINDOWEVENT_SHOWN:
          EventLoop::request_redraw();
          break;
        default: break;
      }
      break;
    case SDL_KEYDOWN:
      if (e.key.keysym.scancode == SDL_SCANCODE_F11 ||
          (e.key.keysym.scancode == SDL_SCANCODE_ESCAPE && app.is_fullscreen)) {
        toggle_fullscreen(app);
      }
      break;
    case SDL_MOUSEMOTION:
      // Stored in points, like the GUI's coordinates.
      app.pointer_pos = std::pair{e.motion.x / app.scale, e.motion.y / app.scale};
      EventLoop::request_redraw();
      break;
    case SDL_MOUSEBUTTONDOWN:
      // Presses that the GUI takes do not count towards a double click.
      if (e.button.button == SDL_BUTTON_LEFT && !ImGui::GetIO().WantCaptureMouse) {
        left_press(app, app.now());
      }
      // The toolkit sees a press and its release only in a pass: a click on one of its buttons
      // needs both.
      EventLoop::request_redraw();
      break;
    case SDL_MOUSEBUTTONUP:
      EventLoop::request_redraw();
      break;
    default: break;
  }
}

// A failed setup writes one error event and returns without looping. Otherwise the loop ends on
// leave, on a quit request, or when SDL_WaitEvent fails.
void run_loop(ViewerApp& app) {
  if (auto ok = setup_window(app); !ok) {
    emit_error(app, ok.error().display());
    return;
  }
  while (!app.leave && !EventLoop::quit_requested()) {
    SDL_Event e;
    if (!SDL_WaitEvent(&e)) break;
    handle_event(app, e);
  }
}

}  // namespace viewer
