// The main window and the application's window and run events, on the shell's handles.
//
// "main" is made hidden with the page and shown by the page's ready report, a raise, or at the
// latest 1.5 s after it was made. Closing it ends the application with 0, unless the user keeps
// it in the tray (the window goes, the process stays; without a tray icon it is only
// minimised) or a call is on (minimised too).
// The last window closing never ends the process by itself; an exit with a code does.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/shell/app_handle.h"

namespace lib {
struct AppState;
}

namespace lib {

inline constexpr const char* kMainWindow = "main";

// Set when "main" had to be shown at a background start because there is no tray; the page's
// ready report reads and clears it.
extern std::atomic<bool> show_on_ready;

// A call holds the window open: any phase but idle and an incoming ring.
bool call_active();

// The attributes of "main", the colour from the desktop's theme now.
shell::WindowSpec main_window_spec(AppState& state);

// Shows "main", making it when it does not exist ("ventana principal: <error>" when that
// fails). `activation_token` is the desktop's token of the start that asked.
void show_main_window(const shell::AppHandle& app,
                      const std::optional<std::string>& activation_token = std::nullopt);

// Visible, unminimised and foremost.
void raise_window(const shell::Window& window,
                  const std::optional<std::string>& activation_token = std::nullopt);

// Shows `window` 1.5 s from now when it is still hidden; a window gone by then is skipped.
void delayed_show(const shell::Window& window);

namespace window_event {
struct Focus {
  bool focused;
};
// Dragging over the window: "enter", "over", "leave", or "drop" with the paths.
struct Drag {
  std::string type;
  double x = 0, y = 0;
  std::vector<std::string> paths;
};
// The close button; the handler sets `prevent` to keep the window.
struct CloseRequested {
  bool prevent = false;
};
}  // namespace window_event
using WindowEvent = std::variant<window_event::Focus, window_event::Drag, window_event::CloseRequested>;

// Called by the shell on the main thread for each event of a window.
void on_window_event(const shell::Window& window, WindowEvent& event);

namespace run_event {
// With no code: the last window closed, and the handler's `prevent` keeps the process on.
struct ExitRequested {
  std::optional<int> code;
  bool prevent = false;
};
struct Exit {};
}  // namespace run_event
using RunEvent = std::variant<run_event::ExitRequested, run_event::Exit>;

// Called by the shell on the main thread for each event of its loop.
void on_run_event(const shell::AppHandle& app, RunEvent& event);

// A later start's arguments (program path first) in the running instance, on the main thread.
void on_second_instance(const shell::AppHandle& app, const std::vector<std::string>& args,
                        const std::string& cwd,
                        const std::optional<std::string>& activation_token = std::nullopt);

// The shell's setup, once, on the main thread, before the loop delivers any event: hands the
// application to the update service, makes the tray icon, hands the application to AppState,
// starts every joined space's session with its forwarder, sets the first tray text, starts the
// clean-up of stale call and share messages, and shows "main" unless the start is in the
// background (which without a tray still shows it, minimised).
struct SetupContext {
  std::shared_ptr<shell::AppHandleSlot> update_slot;
  bool background = false;
  // The clean-up task's start (it stands on the call and screen glue, above this library).
  std::function<void(std::shared_ptr<AppState>)> session_end;
};
void setup(const shell::AppHandle& app, const SetupContext& ctx);

}  // namespace lib

namespace front::win {

// The desktop's part of raising, on the main thread: unminimised, focused with the activation
// token, and after 200 ms either in front ("al frente: Linux delante") or flashing for the
// user's attention ("al frente: Linux sin permiso → parpadeo").
void bring_to_front(const shell::Window& window,
                    const std::optional<std::string>& activation_token = std::nullopt);

}  // namespace front::win
