/*
 * Creates, shows and raises the application's main window, and answers the shell's window, run and
 * second-instance events. setup runs first: it gives one shared copy of the app handle to the
 * update slot and to AppState, makes the tray, and starts the sessions. It then shows "main", or
 * leaves it hidden for a background start that has a tray. show_main_window raises an existing
 * "main" through raise_window, which queues front::win::bring_to_front on the main loop; otherwise
 * it makes the window and schedules delayed_show as a fallback. What happens when "main" is closed
 * depends on the call phase, the keep_in_tray setting and whether a tray exists.
 */
#include "app/lib/window.h"

#include "app/call/state.h"
#include "app/lib/app_state.h"
#include "app/lib/platform.h"
#include "app/lib/sessions.h"
#include "app/lib/tray.h"
#include "app/pickers/state.h"
#include "base/log.h"

namespace lib {
namespace {

// The fallback delay: delayed_show shows a new window then only if nothing has shown it earlier.
constexpr std::chrono::milliseconds kDelayedShow{1500};
// How long the window manager gets to put a raised window in front before it only flashes.
constexpr std::chrono::milliseconds kFrontCheck{200};

// Looks the logger up by target on every call rather than keeping it.
auto shell_log() { return base::log::get("vokra_app_lib::shell"); }

}  // namespace

// Starts false; in this file only setup sets it.
std::atomic<bool> show_on_ready{false};

bool call_active() {
  call::Globals& g = call::globals();
  std::lock_guard lock(g.state_mu);
  // The phase is read while holding state_mu, the lock of the call globals, so it agrees with the
  // other holders of that lock; an unanswered incoming ring does not count as a call.
  return g.state.phase != call::kPhaseIdle && g.state.phase != call::kPhaseRingingIn;
}

shell::WindowSpec main_window_spec(AppState& state) {
  shell::WindowSpec spec;
  spec.background = system_theme(state) ? 0x18191C : 0xF2F4F7;
  return spec;
}

void show_main_window(const shell::AppHandle& app, const std::optional<std::string>& activation_token) {
  // An existing "main" is only raised, so a second one is never made while one exists.
  if (auto main = app.window(kMainWindow)) {
    raise_window(*main, activation_token);
    return;
  }
  auto state = app.state();
  // Without AppState the window spec cannot be built, so nothing is shown and nothing is logged.
  if (!state) return;
  auto [window, error] = app.create_window(main_window_spec(*state));
  if (!window) {
    shell_log()->error("ventana principal: {}", error);
    return;
  }
  // The new window is shown here only if it is still hidden after kDelayedShow, so an earlier show
  // by the page or a raise wins.
  delayed_show(*window);
}

void delayed_show(const shell::Window& window) {
  // The window is captured by value so the task can run after this call returns; it runs on the
  // main thread.
  window.app().run_on_main_after(kDelayedShow, [window] {
    if (window.is_visible() == false) window.show();
  });
}

}  // namespace lib

namespace front::win {

// Foremost now, or, when the window manager keeps it back, flashing for attention.
void bring_to_front(const shell::Window& window, const std::optional<std::string>& activation_token) {
  // If is_minimized gives no answer, the window is treated as not minimised.
  if (window.is_minimized().value_or(false)) window.unminimize();
  // When focusing is refused outright, no check is scheduled and nothing is logged.
  if (!window.set_focus(activation_token)) return;
  // After kFrontCheck the focus state tells whether the window manager honoured the focus request.
  window.app().run_on_main_after(lib::kFrontCheck, [window] {
    auto focused = window.is_focused();
    // An unknown focus state ends the check without a log line.
    if (!focused) return;
    if (!*focused) window.request_attention();
    lib::shell_log()->info("al frente: Linux {}", *focused ? "delante" : "sin permiso → parpadeo");
  });
}

}  // namespace front::win

namespace lib {

void raise_window(const shell::Window& window, const std::optional<std::string>& activation_token) {
  // Show and unminimise happen at once; the focus step is queued behind them on the main loop.
  window.show();
  window.unminimize();
  // After the show and unminimise the window manager has already seen.
  window.app().run_on_main([window, activation_token] { front::win::bring_to_front(window, activation_token); });
}

void on_window_event(const shell::Window& window, WindowEvent& event) {
  auto state = window.app().state();
  if (!state) return;
  if (auto* focus = std::get_if<window_event::Focus>(&event)) {
    // Only the focus of the main window is mirrored into AppState.focused; focus events of other
    // windows are ignored.
    if (window.label() == kMainWindow) state->focused = focus->focused;
  } else if (auto* drag = std::get_if<window_event::Drag>(&event)) {
    // Only a drop grants access, by handing its paths to pickers::allow_paths; enter, over and
    // leave change nothing.
    if (drag->type == "drop") pickers::allow_paths(drag->paths);
  } else if (auto* close = std::get_if<window_event::CloseRequested>(&event)) {
    // Any other window closes normally.
    if (window.label() != kMainWindow) return;
    const bool keep = state->settings.with([](const commands::AppSettings& s) { return s.keep_in_tray; });
    // Without a tray icon there would be no way back to a closed window: it is only minimised.
    if (call_active() || (keep && !tray_exists())) {
      // prevent keeps the window, and it is minimised instead, for example during a call or with
      // keep_in_tray on and no tray.
      close->prevent = true;
      window.minimize();
      return;
    }
    // With keep_in_tray and a tray, prevent stays false and the window closes; on_run_event then
    // stops the exit with no code that follows.
    if (keep) {
      // The window goes; the process stays with its tray icon.
      state->focused = false;
      return;
    }
    state->focused = false;
    // The active channel is cleared before leaving. The close itself is prevented and an exit with
    // code 0 is asked for, which on_run_event lets through.
    state->active.with([](ActiveChannel& a) { a.reset(); });
    close->prevent = true;
    window.app().exit(0);
  }
}

void on_run_event(const shell::AppHandle& app, RunEvent& event) {
  if (auto* asked = std::get_if<run_event::ExitRequested>(&event)) {
    // An exit request without a code (the last window gone) is always held back; one with a code,
    // such as exit(0), proceeds.
    if (!asked->code) asked->prevent = true;
    return;
  }
  auto state = app.state();
  // Only the Exit event reaches here; a ready update package is merely logged.
  if (state && state->update && update::ready_package(*state->update)) {
    // The installer's start is not there yet.
    base::log::get("vokra_app_lib::shell")->warn("actualización al salir: sin soporte todavía: instalar");
  }
}

void on_second_instance(const shell::AppHandle& app, const std::vector<std::string>& args,
                        const std::string&, const std::optional<std::string>& activation_token) {
  auto state = app.state();
  if (!state) return;
  // Index 0 is the program path. Only the first "vokra:" argument is stored as the start link and
  // announced to the page with a null payload.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i].starts_with("vokra:")) {
      state->start_link.with([&](std::optional<std::string>& l) { l = args[i]; });
      app.emit("invite-link", "null");
      break;
    }
  }
  bool background = false;
  // "--background" anywhere in the arguments stops the window from being shown; a link found above
  // is still stored.
  for (std::size_t i = 1; i < args.size(); ++i) background = background || args[i] == "--background";
  if (!background) show_main_window(app, activation_token);
}

void setup(const shell::AppHandle& app, const SetupContext& ctx) {
  // A single shared handle serves both the update slot and AppState.
  auto handle = std::make_shared<shell::AppHandle>(app);
  if (ctx.update_slot) ctx.update_slot->with([&](std::shared_ptr<shell::AppHandle>& h) { h = handle; });
  shell_log()->info("diálogos de fichero: gtk");
  // The tray result decides below whether a background start must still show the window.
  const bool tray = tray_guard::create_tray(app);
  auto state = app.state();
  if (state) {
    state->app.with([&](std::shared_ptr<shell::AppHandle>& h) { h = handle; });
    start_sessions(app, state);
    update_tray_unread(state);
    if (ctx.session_end) ctx.session_end(state);
  }
  if (!ctx.background) {
    show_main_window(app);
    return;
  }
  if (tray) return;
  // Without a tray a background start still needs a way back: the task bar.
  show_on_ready = true;
  // The window is shown and then minimised at once, so it waits in the task bar; show_on_ready was
  // set first so the page's ready report can see it.
  show_main_window(app);
  if (auto main = app.window(kMainWindow)) main->minimize();
}

}  // namespace lib
