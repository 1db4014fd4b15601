// The desktop shell's handle of the running application, its windows, and the slot that holds
// the handle once the shell is up. Code that runs outside the shell's callbacks (the update
// service, the tray text) reaches the application through a slot; an empty slot means no shell
// yet.
//
// The handle is a copyable value usable from any thread. It speaks to the running shell through
// `Host`, which the shell implements; the handle and `Window` themselves are header-only, so
// the application's own library builds on them without linking the shell.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/sync/lock_rank.h"

namespace lib {
struct AppState;
}

namespace shell {

// How a window is made.
struct WindowSpec {
  std::string label = "main";
  std::string title = "Vokra";
  std::string url = "vokra-ui://localhost/index.html";
  int width = 1280, height = 820;
  int min_width = 900, min_height = 560;
  bool decorated = false;
  bool visible = false;
  // Opaque colour of the window and its view until the page paints, as 0xRRGGBB.
  unsigned background = 0xF2F4F7;
  // The small tool windows (the share bar): fixed size, above the others, never focused, out of
  // the taskbar and pager, placed at a logical position when one is given.
  bool resizable = true;
  int max_width = 0, max_height = 0;  // 0: no maximum
  bool keep_above = false;
  bool takes_focus = true;
  bool utility = false;
  std::optional<std::pair<int, int>> position;
};

// One window of the shell, on the main thread only. Owned by the shell; a window is gone once
// the shell's lookup no longer finds it.
class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void minimize() = 0;
  virtual void unminimize() = 0;
  virtual void toggle_maximize() = 0;
  // Foremost with the desktop's activation token when there is one.
  virtual void present(const std::optional<std::string>& activation_token) = 0;
  virtual void request_attention() = 0;
  virtual void set_title(const std::string& title) = 0;
  virtual void set_size(int width, int height) = 0;
  // Moves the window with the pointer, from the button press in progress.
  virtual bool begin_drag() = 0;
  // Asks to close, as the window manager's close button does: the close rule may cancel it.
  virtual void close() = 0;
  virtual bool visible() const = 0;
  virtual bool minimized() const = 0;
  virtual bool focused() const = 0;
  virtual std::pair<int, int> size() const = 0;
  // The toolkit's own window (a GtkWindow*), for dialogs kept above it; null where none is.
  virtual void* toolkit_window() const { return nullptr; }
};

// What a running shell does for its handles.
class Host {
 public:
  virtual ~Host() = default;
  virtual bool on_main_thread() const = 0;
  // Queues fn on the main loop, first in first out; false (fn dropped) once the loop ended.
  virtual bool post(std::function<void()> fn) = 0;
  // Runs fn on the main loop `delay` from now; false once the loop ended.
  virtual bool post_after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  // The rest on the main thread only.
  virtual void emit_now(const std::string& name, const std::string& json_text) = 0;
  // The window labelled `label`, when it exists and, with `id`, is that very window.
  virtual NativeWindow* find(std::string_view label, std::optional<std::uint64_t> id) = 0;
  virtual std::optional<std::uint64_t> id_of(std::string_view label) = 0;
  // The new window's id, or the reason it could not be made.
  virtual std::pair<std::optional<std::uint64_t>, std::string> create(const WindowSpec& spec) = 0;
  virtual void exit(int code) = 0;
  virtual std::shared_ptr<lib::AppState> state() const = 0;
};

class AppHandle;

// A handle of one window, copyable and usable from any thread. It names one window made once:
// after that window is destroyed every operation fails (false, or nothing), even when a new
// window took the same label.
class Window {
 public:
  Window(std::shared_ptr<Host> host, std::string label, std::uint64_t id)
      : host_(std::move(host)), label_(std::move(label)), id_(id) {}

  const std::string& label() const { return label_; }

  bool show() const { return act([](NativeWindow& w) { w.show(); }); }
  bool hide() const { return act([](NativeWindow& w) { w.hide(); }); }
  bool minimize() const { return act([](NativeWindow& w) { w.minimize(); }); }
  bool unminimize() const { return act([](NativeWindow& w) { w.unminimize(); }); }
  bool toggle_maximize() const { return act([](NativeWindow& w) { w.toggle_maximize(); }); }
  bool set_focus(std::optional<std::string> token = std::nullopt) const {
    return act([&](NativeWindow& w) { w.present(token); });
  }
  bool request_attention() const { return act([](NativeWindow& w) { w.request_attention(); }); }
  bool set_title(const std::string& title) const {
    return act([&](NativeWindow& w) { w.set_title(title); });
  }
  bool set_size(int width, int height) const {
    return act([&](NativeWindow& w) { w.set_size(width, height); });
  }
  bool begin_drag() const {
    bool began = false;
    return act([&](NativeWindow& w) { began = w.begin_drag(); }) && began;
  }
  bool close() const { return act([](NativeWindow& w) { w.close(); }); }
  std::optional<bool> is_visible() const { return ask([](NativeWindow& w) { return w.visible(); }); }
  std::optional<bool> is_minimized() const { return ask([](NativeWindow& w) { return w.minimized(); }); }
  std::optional<bool> is_focused() const { return ask([](NativeWindow& w) { return w.focused(); }); }
  std::optional<std::pair<int, int>> size() const { return ask([](NativeWindow& w) { return w.size(); }); }
  std::optional<void*> toolkit_window() const {
    return ask([](NativeWindow& w) { return w.toolkit_window(); });
  }
  bool exists() const { return act([](NativeWindow&) {}); }

  inline AppHandle app() const;

 private:
  template <class F>
  bool act(F&& f) const;
  template <class F>
  auto ask(F&& f) const -> std::optional<decltype(f(std::declval<NativeWindow&>()))> {
    std::optional<decltype(f(std::declval<NativeWindow&>()))> out;
    act([&](NativeWindow& w) { out = f(w); });
    return out;
  }

  std::shared_ptr<Host> host_;
  std::string label_;
  std::uint64_t id_;
};

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<Host> host) : host_(std::move(host)) {}

  // The event to every window's page (and each test-mode stream), in the order of the calls
  // of one thread.
  void emit(std::string name, std::string json_text) const {
    if (host_->on_main_thread()) {
      host_->emit_now(name, json_text);
      return;
    }
    host_->post([host = host_, name = std::move(name), json = std::move(json_text)] {
      host->emit_now(name, json);
    });
  }

  bool run_on_main(std::function<void()> fn) const { return host_->post(std::move(fn)); }
  bool run_on_main_after(std::chrono::milliseconds delay, std::function<void()> fn) const {
    return host_->post_after(delay, std::move(fn));
  }

  // Runs fn on the main thread and waits for it; inline when already there. False when the
  // loop has ended and fn never ran.
  bool run_on_main_and_wait(const std::function<void()>& fn) const {
    if (host_->on_main_thread()) {
      fn();
      return true;
    }
    struct Done {
      std::mutex mu;
      std::condition_variable cv;
      bool ran = false, over = false;
    };
    auto done = std::make_shared<Done>();
    // The guard tells the waiter when the queued task was dropped without running.
    struct Signal {
      std::shared_ptr<Done> d;
      bool ran = false;
      ~Signal() {
        std::lock_guard lock(d->mu);
        d->ran = ran;
        d->over = true;
        d->cv.notify_all();
      }
    };
    auto signal = std::make_shared<Signal>();
    signal->d = done;
    const bool queued = host_->post([signal, &fn]() mutable {
      fn();
      signal->ran = true;
      signal.reset();
    });
    signal.reset();
    if (!queued) return false;
    std::unique_lock lock(done->mu);
    done->cv.wait(lock, [&] { return done->over; });
    return done->ran;
  }

  std::optional<Window> window(std::string_view label) const {
    std::optional<std::uint64_t> id;
    run_on_main_and_wait([&] { id = host_->id_of(label); });
    if (!id) return std::nullopt;
    return Window(host_, std::string(label), *id);
  }

  // The new window, or the reason it could not be made.
  std::pair<std::optional<Window>, std::string> create_window(const WindowSpec& spec) const {
    std::pair<std::optional<std::uint64_t>, std::string> made{std::nullopt, "la aplicación terminó"};
    run_on_main_and_wait([&] { made = host_->create(spec); });
    if (!made.first) return {std::nullopt, made.second};
    return {Window(host_, spec.label, *made.first), ""};
  }

  // Asks the application to end with `code`; the run-event handler may still hold it.
  void exit(int code) const {
    host_->post([host = host_, code] { host->exit(code); });
  }

  std::shared_ptr<lib::AppState> state() const { return host_->state(); }

 private:
  std::shared_ptr<Host> host_;
};

template <class F>
bool Window::act(F&& f) const {
  bool found = false;
  AppHandle(host_).run_on_main_and_wait([&] {
    if (NativeWindow* w = host_->find(label_, id_)) {
      found = true;
      f(*w);
    }
  });
  return found;
}

inline AppHandle Window::app() const { return AppHandle(host_); }

using AppHandleSlot = base::sync::Guarded<std::shared_ptr<AppHandle>>;

inline std::shared_ptr<AppHandleSlot> new_app_handle_slot() {
  return std::make_shared<AppHandleSlot>(base::sync::Rank::leaf);
}

}  // namespace shell
