// The desktop shell on GTK 3 and WebKitGTK: one main loop, one web context, the main window
// "main" with the page from the asset table, and the command bridge on the ipc: scheme.
#include "app/shell/webview.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <deque>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/call/incoming.h"
#include "app/lib/app_state.h"
#include "app/lib/forward.h"
#include "app/lib/navigation.h"
#include "app/lib/platform.h"
#include "app/lib/session_end.h"
#include "app/lib/window.h"
#include "app/links/links.h"
#include "app/pickers/state.h"
#include "app/pickers/thumbs.h"
#include "app/screen/sharebar.h"
#include "app/shell/assets.h"
#include "app/shell/command_call.h"
#include "app/shell/single_instance.h"
#ifdef VOKRA_TEST_HOOKS
#include "app/lib/runtime.h"
#include "app/shell/test_http.h"
#endif
#include "base/json/value.h"
#include "base/log.h"

namespace shell {
namespace {

// The origin of the page's own requests. admitted refuses an ipc request whose Origin header is
// anything else, and finish sends it as Access-Control-Allow-Origin so the page's fetch may read
// the answers of the ipc: and vokra-ui: schemes.
constexpr const char* kPageOrigin = "vokra-ui://localhost";
// 1 << 30 = 1,073,741,824 bytes. read_body gives up once a request body grows past it, and
// serve_ipc then answers 413.
constexpr gsize kMaxBody = gsize{1} << 30;

class ShellHost;
// Set by run_webview once the host exists. It is cleared before the windows are destroyed at the
// end, and on the failed test-server path, so the GTK and WebKit callbacks that test it do nothing
// once the shell is gone.
ShellHost* g_shell = nullptr;  // the one shell of the process, for the scheme callbacks

// Serialises the text through json::Value, so the result is a quoted JSON string that can go
// straight into a script or an answer body.
std::string json_string(std::string_view text) { return json::Value(std::string(text)).to_string(); }

// Splits 0xRRGGBB into GTK's 0–1 channels with alpha always 1. For example 0x336699 gives 51/255 =
// 0.2, 102/255 = 0.4 and 153/255 = 0.6; bits above the low 24 are masked away.
GdkRGBA rgba(unsigned rgb) {
  return GdkRGBA{((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0, 1};
}

// A window of the shell: a GTK window with its web view, or, headless, a recorder of what was
// asked of it.
class ShellWindow : public NativeWindow {
 public:
  // Label and id are fixed for the window's life. Ids come from ShellHost::next_id and are never
  // reused, so a window made again under the same label gets a new id and find(label, id) can tell
  // it from the old one.
  ShellWindow(std::string label, std::uint64_t id) : label_(std::move(label)), id_(id) {}

  const std::string& label() const { return label_; }
  std::uint64_t id() const { return id_; }
  // Only GtkShellWindow overrides widget() and view(). A null widget or view therefore marks a
  // headless window, and emit_now, drag_out, close_window and the teardown in run_webview all test
  // for it.
  virtual GtkWidget* widget() const { return nullptr; }
  virtual WebKitWebView* view() const { return nullptr; }
  // How often it was asked to show (the delayed show, a raise).
  int shows = 0;
  // Set on every drag motion and cleared by a leave or a drop. on_drag_motion reads it to tell a
  // first "enter" from a following "over".
  bool inside = false;  // a drag is over the window

 private:
  std::string label_;
  std::uint64_t id_;
};

// Asks `w` to close as the close button does: the close rule may keep it; else it is destroyed
// (and `w` is gone).
void close_window(ShellWindow& w);

// Wraps a toplevel and its web view made in ShellHost::create. It only points at the widgets: they
// end through gtk_widget_destroy in close_window or in the teardown of run_webview.
class GtkShellWindow final : public ShellWindow {
 public:
  GtkShellWindow(std::string label, std::uint64_t id, GtkWidget* window, WebKitWebView* view)
      : ShellWindow(std::move(label), id), window_(window), view_(view) {}

  GtkWidget* widget() const override { return window_; }
  WebKitWebView* view() const override { return view_; }
  void* toolkit_window() const override { return window_; }

  void show() override {
    // Counted before showing, the same as in RecorderWindow, so the "shows" field of the state
    // reads alike in both modes.
    ++shows;
    gtk_widget_show(window_);
  }
  void hide() override { gtk_widget_hide(window_); }
  void minimize() override { gtk_window_iconify(w()); }
  void unminimize() override { gtk_window_deiconify(w()); }
  void toggle_maximize() override {
    gtk_window_is_maximized(w()) ? gtk_window_unmaximize(w()) : gtk_window_maximize(w());
  }
  // A given activation token is set as the window's startup id before presenting, so the raise
  // carries the token the desktop handed over. present itself does not count as a show.
  void present(const std::optional<std::string>& token) override {
    if (token) gtk_window_set_startup_id(w(), token->c_str());
    gtk_window_present_with_time(w(), GDK_CURRENT_TIME);
  }
  void request_attention() override { gtk_window_set_urgency_hint(w(), TRUE); }
  void set_title(const std::string& title) override { gtk_window_set_title(w(), title.c_str()); }
  void set_size(int width, int height) override { gtk_window_resize(w(), width, height); }
  bool begin_drag() override {
    // The page asks on its mouse press, which reaches us only as a request: the pointer's
    // place now stands for the press.
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    // There is nothing to move without a pointer, or when the window is hidden, and the page
    // learns of that through the false result. Button 1 is assumed to be the one held down.
    if (pointer == nullptr || !gtk_widget_get_visible(window_)) return false;
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(w(), 1, x, y, GDK_CURRENT_TIME);
    return true;
  }
  // A realized window gets the same delete-event a close button would send. on_delete asks the
  // close rule, GTK's default handler destroys the window, and on_destroy then removes it through
  // window_gone.
  void close() override {
    if (gtk_widget_get_realized(window_)) {
      gtk_window_close(w());
      return;
    }
    // Never shown, so the window manager cannot ask: the close goes the same way by hand.
    close_window(*this);
  }
  bool visible() const override { return gtk_widget_get_visible(window_); }
  bool minimized() const override {
    // A window that has never been realized has no GdkWindow, and then counts as not minimized.
    GdkWindow* g = gtk_widget_get_window(window_);
    return g != nullptr && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }
  bool focused() const override { return gtk_window_is_active(GTK_WINDOW(window_)); }
  std::pair<int, int> size() const override {
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    return {width, height};
  }

 private:
  GtkWindow* w() const { return GTK_WINDOW(window_); }
  GtkWidget* window_;
  WebKitWebView* view_;
};

// Headless (test hooks): no display, no page; the window keeps what it was asked, so a test
// reads it back from the state.
class RecorderWindow final : public ShellWindow {
 public:
  RecorderWindow(std::string label, std::uint64_t id, const WindowSpec& spec)
      : ShellWindow(std::move(label), id), visible_(spec.visible), size_{spec.width, spec.height} {}

  void show() override {
    ++shows;
    visible_ = true;
  }
  void hide() override { visible_ = false; }
  void minimize() override { minimized_ = true; }
  void unminimize() override { minimized_ = false; }
  void toggle_maximize() override {}
  void present(const std::optional<std::string>&) override {
    visible_ = true;
    minimized_ = false;
  }
  void request_attention() override {}
  void set_title(const std::string&) override {}
  void set_size(int width, int height) override { size_ = {width, height}; }
  bool begin_drag() override { return false; }
  // With no widget, close_window asks the close rule and then calls window_gone directly. That
  // erases this object from the host's list, so the caller must not touch the window after the
  // call returns.
  void close() override { close_window(*this); }
  bool visible() const override { return visible_; }
  bool minimized() const override { return minimized_; }
  bool focused() const override { return false; }
  std::pair<int, int> size() const override { return size_; }

 private:
  bool visible_ = false, minimized_ = false;
  std::pair<int, int> size_;
};

// Runs window.__vokraEmit(name, payload) in the page. U+2028 and U+2029 are escaped: valid in
// JSON, they end a line in older script parsers.
std::string emit_script(std::string_view name, std::string_view json_payload) {
  // The guard makes an event that arrives before the page has defined __vokraEmit a no-op instead
  // of a script error. The name is quoted here, but the payload goes in as it is, so it must
  // already be JSON text.
  std::string script = "window.__vokraEmit && window.__vokraEmit(" + json_string(name) + "," +
                       std::string(json_payload) + ")";
  for (auto [raw, escaped] : {std::pair<std::string_view, std::string_view>{"\xE2\x80\xA8", "\\u2028"},
                              {"\xE2\x80\xA9", "\\u2029"}}) {
    // The search restarts from the front after each replacement. It ends because the escaped text
    // never contains the raw sequence it replaces.
    for (std::size_t at; (at = script.find(raw)) != std::string::npos;) script.replace(at, raw.size(), escaped);
  }
  return script;
}

void connect_window(GtkShellWindow& w);

// The Host behind every AppHandle and Window handle, owned through a shared_ptr from run_webview.
// The windows, the loop and the web context are used from the loop's thread. The queue fields
// behind mu_ let post and post_after be called from any thread.
class ShellHost final : public Host, public std::enable_shared_from_this<ShellHost> {
 public:
  ShellHost(lib::StartContext c, Dispatcher d) : ctx(std::move(c)), dispatch(std::move(d)) {}

  lib::StartContext ctx;
  Dispatcher dispatch;
  GMainLoop* loop = nullptr;
  WebKitWebContext* web = nullptr;
  // Captured at construction, which happens in run_webview on the thread that goes on to run the
  // main loop.
  std::thread::id main_thread = std::this_thread::get_id();
  // Owns every window. window_gone erases entries, which destroys the ShellWindow objects
  // themselves.
  std::vector<std::unique_ptr<ShellWindow>> windows;
  bool headless = false;
#ifdef VOKRA_TEST_HOOKS
  std::shared_ptr<test_http::Server> http;
#endif
  // Starts at 1 and only grows, so no two windows of a run ever share an id.
  std::uint64_t next_id = 1;
  // Set only by an exit() that the run-event handler did not prevent. When the loop ends because
  // the last window closed, it stays as it was (0 if exit never ran).
  int exit_code = 0;

  // shared_from_this requires the host to be owned by a shared_ptr, as run_webview does. Each
  // handle then keeps the host alive.
  AppHandle handle() { return AppHandle(shared_from_this()); }

  ShellWindow* by_view(WebKitWebView* view) {
    for (auto& w : windows) {
      // A null argument never matches. Without that guard, a headless window's null view would
      // match a null view coming from WebKit.
      if (view != nullptr && w->view() == view) return w.get();
    }
    return nullptr;
  }
  ShellWindow* by_widget(GtkWidget* widget) {
    for (auto& w : windows) {
      if (widget != nullptr && w->widget() == widget) return w.get();
    }
    return nullptr;
  }
  ShellWindow* by_label(std::string_view label) {
    for (auto& w : windows) {
      // Returns the first match; create refuses a second window with a label already in use, so
      // there is at most one.
      if (w->label() == label) return w.get();
    }
    return nullptr;
  }
  Window handle_of(const ShellWindow& w) { return Window(shared_from_this(), w.label(), w.id()); }

  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread; }

  // Every queued function runs on the main loop in the order posted. A single idle source drains
  // the whole queue. For example, three posts from worker threads before the loop turns: the first
  // creates the source, the other two only append, and one drain runs all three. After close_queue
  // it returns false and the function is dropped.
  bool post(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    queue_.push_back(std::move(fn));
    // While draining_ is set, a source is already pending or running, and it will reach this
    // function too.
    if (draining_) return true;
    draining_ = true;
    // Never run here, even on the main thread: the caller expects fn after it returns.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, &ShellHost::drain, this, nullptr);
    timers_.insert(g_source_attach(source, nullptr));  // removed too when the loop ends first
    g_source_unref(source);
    return true;
  }

  // Each timer is a heap Timer owned by its GSource; the destroy notify deletes it whether the
  // timer fires or close_queue destroys it. mu_ stays held until t->id is assigned, and the
  // callback takes mu_ first, so even from another thread the callback never reads the id before
  // it is set.
  bool post_after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    struct Timer {
      ShellHost* host;
      guint id;
      std::function<void()> fn;
    };
    auto* t = new Timer{this, 0, std::move(fn)};
    // The delay is given to GLib in milliseconds.
    GSource* source = g_timeout_source_new(static_cast<guint>(delay.count()));
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          auto* t = static_cast<Timer*>(data);
          {
            std::lock_guard lock(t->host->mu_);
            // The id leaves timers_ before fn runs, so close_queue never looks for a source that
            // has already fired.
            t->host->timers_.erase(t->id);
          }
          t->fn();
          // One-shot: the source is removed after its single call.
          return G_SOURCE_REMOVE;
        },
        t, [](gpointer data) { delete static_cast<Timer*>(data); });
    t->id = g_source_attach(source, nullptr);
    g_source_unref(source);
    timers_.insert(t->id);
    return true;
  }

  // Every window with a web view evaluates the same script, with no completion callback, so script
  // errors are not reported back. Headless windows are skipped. With test hooks, the HTTP event
  // stream gets the raw JSON text rather than the script.
  void emit_now(const std::string& name, const std::string& json_text) override {
    const std::string script = emit_script(name, json_text);
    for (auto& w : windows) {
      if (w->view() == nullptr) continue;
      webkit_web_view_evaluate_javascript(w->view(), script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    }
#ifdef VOKRA_TEST_HOOKS
    if (http) http->publish(name, json_text);
#endif
  }

  // With an id, both label and id must match; without one, the label alone decides. For example,
  // window "extra" id 2 is closed and a new "extra" gets id 3: find("extra", 2) is null, so a
  // handle that holds id 2 reaches nothing.
  NativeWindow* find(std::string_view label, std::optional<std::uint64_t> id) override {
    for (auto& w : windows) {
      if (w->label() == label && (!id || w->id() == *id)) return w.get();
    }
    return nullptr;
  }

  std::optional<std::uint64_t> id_of(std::string_view label) override {
    for (auto& w : windows) {
      if (w->label() == label) return w->id();
    }
    return std::nullopt;
  }

  // On failure it returns no id and an error text; on success it returns the id and an empty text.
  // It fails after the queue has closed and for a label already in use. Headless, the result is
  // only a RecorderWindow.
  std::pair<std::optional<std::uint64_t>, std::string> create(const WindowSpec& spec) override {
    if (closed_) return {std::nullopt, "la aplicación terminó"};
    if (id_of(spec.label)) return {std::nullopt, "ya hay una ventana \"" + spec.label + "\""};
    if (headless) {
      const std::uint64_t id = next_id++;
      windows.push_back(std::make_unique<RecorderWindow>(spec.label, id, spec));
      return {id, ""};
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
    gtk_window_set_decorated(GTK_WINDOW(window), spec.decorated ? TRUE : FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
    GdkGeometry min{};
    min.min_width = spec.min_width;
    min.min_height = spec.min_height;
    min.max_width = spec.max_width;
    min.max_height = spec.max_height;
    // A maximum is hinted only when both maximum sides are positive. A spec with max_width 0, for
    // example, gets only the minimum hint.
    const bool bounded = spec.max_width > 0 && spec.max_height > 0;
    gtk_window_set_geometry_hints(
        GTK_WINDOW(window), nullptr, &min,
        static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | (bounded ? GDK_HINT_MAX_SIZE : 0)));
    // A fixed window is held by equal minimum and maximum hints: GTK's own "not resizable"
    // sizes the window to the web view's natural height (200), not to the size asked for.
    const bool fixed = bounded && spec.min_width == spec.max_width && spec.min_height == spec.max_height;
    if (!spec.resizable && !fixed) gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    if (spec.keep_above) gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    if (!spec.takes_focus) {
      gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
      gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
    }
    if (spec.utility) {
      gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_UTILITY);
      gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
      gtk_window_set_skip_pager_hint(GTK_WINDOW(window), TRUE);
    }
    if (spec.position) gtk_window_move(GTK_WINDOW(window), spec.position->first, spec.position->second);
    // The window's own colour, until the page paints.
    GtkCssProvider* css = gtk_css_provider_new();
    char rule[96];
    // Only the low 24 bits of the colour are printed, as six hex digits, so the rule always fits
    // the 96-byte buffer.
    std::snprintf(rule, sizeof rule, "window { background-color: #%06x; }", spec.background & 0xFFFFFF);
    gtk_css_provider_load_from_data(css, rule, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The style context keeps its own reference to the provider, so this one can go.
    g_object_unref(css);

    // Every view shares the one web context, so the vokra-ui:, ipc: and thumb: handlers registered
    // on it serve each window.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, nullptr));
    GdkRGBA colour = rgba(spec.background);
    webkit_web_view_set_background_color(view, &colour);
    // A window that takes no focus keeps its page from taking it too.
    if (!spec.takes_focus) gtk_widget_set_can_focus(GTK_WIDGET(view), FALSE);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // The view is shown now, so it is already visible whenever the window itself is shown, here or
    // later by a delayed show.
    gtk_widget_show(GTK_WIDGET(view));
    const std::uint64_t id = next_id++;
    auto made = std::make_unique<GtkShellWindow>(spec.label, id, window, view);
    // The signals are connected before the window is listed, but their handlers only run from
    // later events, when by_widget can already find it.
    connect_window(*made);
    windows.push_back(std::move(made));
    // A window whose spec is not visible is built but stays hidden until something shows it. The
    // page load starts either way.
    if (spec.visible) gtk_widget_show(window);
    webkit_web_view_load_uri(view, spec.url.c_str());
    return {id, ""};
  }

  // The run-event handler sees the code and may set prevent, and then nothing changes. Otherwise
  // the code is kept and the loop quits, which lets run_webview go on to its teardown.
  void exit(int code) override {
    lib::RunEvent event = lib::run_event::ExitRequested{code};
    lib::on_run_event(handle(), event);
    if (std::get<lib::run_event::ExitRequested>(event).prevent) return;
    exit_code = code;
    g_main_loop_quit(loop);
  }

  std::shared_ptr<lib::AppState> state() const override { return ctx.state; }

  // The loop has ended: nothing queued runs any more, and waiters are let go.
  void close_queue() {
    std::deque<std::function<void()>> dropped;
    std::set<guint> timers;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      dropped.swap(queue_);
      timers.swap(timers_);
    }
    for (guint t : timers) {
      // A source that has already gone is no longer found, and is skipped.
      if (GSource* s = g_main_context_find_source_by_id(nullptr, t)) g_source_destroy(s);
    }
  }

 private:
  // Pops one function at a time and runs it outside the lock, so a function may post again: its
  // entry lands in the same queue and this drain picks it up. draining_ is cleared in the same
  // locked step that finds the queue empty. A post that comes after that step starts a fresh
  // source, so no entry is ever left without one.
  static gboolean drain(gpointer data) {
    auto* self = static_cast<ShellHost*>(data);
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(self->mu_);
        if (self->queue_.empty()) {
          self->draining_ = false;
          self->timers_.erase(g_source_get_id(g_main_current_source()));
          return G_SOURCE_REMOVE;
        }
        fn = std::move(self->queue_.front());
        self->queue_.pop_front();
      }
      fn();
    }
  }

  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  std::set<guint> timers_;
  bool draining_ = false;
  bool closed_ = false;
};

// Every scheme answer is built here from the whole body: the status, the content type, the page's
// origin for CORS and, for HTML, the page's security policy. The local references to the bytes,
// stream and response are dropped once the request is finished.
void finish(WebKitURISchemeRequest* request, int status, std::string_view type, std::string body,
            bool html_policy = false) {
  auto* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, std::string(type).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The header list replaces the type set above for what the page's fetch reads.
  soup_message_headers_append(headers, "Content-Type", std::string(type).c_str());
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", kPageOrigin);
  if (html_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", page_policy().c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}


// The page: vokra-ui://localhost/<path> from the asset table.
void serve_page(WebKitURISchemeRequest* request, gpointer) {
  // Only the page host is served; any other host or an unknown path gets an empty 404.
  auto url = links::Url::parse(webkit_uri_scheme_request_get_uri(request));
  if (!url || url->hostname() != links::kPageHost) {
    finish(request, 404, "text/plain", "");
    return;
  }
  auto asset = find_asset(url->pathname());
  if (!asset) {
    finish(request, 404, "text/plain", "");
    return;
  }
  // Only HTML assets get the Content-Security-Policy header.
  const bool html = asset->type == "text/html";
  finish(request, 200, asset->type, std::move(asset->bytes), html);
}

// A picked picture's thumbnail: thumb://localhost/<the percent-encoded path>. The work runs on
// the runtime; its answer comes back to this thread, where WebKit wants every finish.
void serve_thumb(WebKitURISchemeRequest* request, gpointer) {
  // With no path, "/" is used. The extra reference keeps the request alive until the answer is
  // finished on the main context, which drops that reference afterwards.
  const char* path = webkit_uri_scheme_request_get_path(request);
  g_object_ref(request);
  pickers::serve_thumb(path ? path : "/", [request](pickers::ThumbResponse r) {
    // The request and the answer travel together on the heap into the main-context call, where the
    // unique_ptr frees them.
    auto* moved = new std::pair<WebKitURISchemeRequest*, pickers::ThumbResponse>(request, std::move(r));
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
          std::unique_ptr<std::pair<WebKitURISchemeRequest*, pickers::ThumbResponse>> job(
              static_cast<std::pair<WebKitURISchemeRequest*, pickers::ThumbResponse>*>(data));
          auto& [req, res] = *job;
          GBytes* bytes = g_bytes_new(res.body.data(), res.body.size());
          GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
          WebKitURISchemeResponse* response =
              webkit_uri_scheme_response_new(stream, static_cast<gint64>(res.body.size()));
          webkit_uri_scheme_response_set_status(response, static_cast<guint>(res.status), nullptr);
          SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
          for (const auto& [name, value] : res.headers) {
            // The Content-Type header also sets the response's own content type; all headers are
            // copied as they come.
            if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(response, value.c_str());
            soup_message_headers_append(headers, name.c_str(), value.c_str());
          }
          webkit_uri_scheme_response_set_http_headers(response, headers);
          webkit_uri_scheme_request_finish_with_response(req, response);
          g_object_unref(response);
          g_object_unref(stream);
          g_bytes_unref(bytes);
          g_object_unref(req);
          return G_SOURCE_REMOVE;
        },
        moved);
  });
}

// A request comes from our page only when its view is ours and the page's address is ours.
bool admitted(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  if (g_shell == nullptr || view == nullptr || g_shell->by_view(view) == nullptr) return false;
  const char* page = webkit_web_view_get_uri(view);
  if (page == nullptr || !std::string_view(page).starts_with("vokra-ui://localhost/")) return false;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    const char* origin = soup_message_headers_get_one(h, "Origin");
    if (origin != nullptr && std::string_view(origin) != kPageOrigin) return false;
  }
  return true;
}

// A request without a body stream gives an empty string. A read error gives nullopt. A body past
// kMaxBody gives nullopt with too_big set, which serve_ipc maps to 413 instead of 400.
std::optional<std::string> read_body(WebKitURISchemeRequest* request, bool& too_big) {
  too_big = false;
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  std::string body;
  if (in == nullptr) return body;
  char buf[65536];
  for (;;) {
    gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
    if (n < 0) {
      g_object_unref(in);
      return std::nullopt;
    }
    if (n == 0) break;
    body.append(buf, static_cast<std::size_t>(n));
    // The check runs after each chunk is appended, so up to one chunk past the limit is read
    // before the refusal. A body of exactly kMaxBody bytes is still accepted.
    if (body.size() > kMaxBody) {
      too_big = true;
      g_object_unref(in);
      return std::nullopt;
    }
  }
  g_object_unref(in);
  return body;
}

// Files dragged out of the page, as text/uri-list, until the drag ends.
struct DragOut {
  std::vector<std::string> uris;
  GtkWidget* source = nullptr;
  gulong get = 0, end = 0;

  static void finish(DragOut* d) {
    g_signal_handler_disconnect(d->source, d->get);
    g_signal_handler_disconnect(d->source, d->end);
    delete d;
  }
};

// The page's drag picture (PNG as Base64), decoded once: the page sends the same one each time.
GdkPixbuf* drag_picture(const std::string& base64) {
  // A single-entry cache used from the main loop. kept holds its own reference, and it is replaced
  // only after a successful decode, so a picture that fails to load leaves the previous one in
  // place.
  static std::string kept_from;
  static GdkPixbuf* kept = nullptr;
  if (kept != nullptr && kept_from == base64) return kept;
  gsize len = 0;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  guchar* png = g_base64_decode(base64.c_str(), &len);
  const bool written = gdk_pixbuf_loader_write(loader, png, len, nullptr);
  // Closed even after a failed write: a loader must be closed before it goes.
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  g_free(png);
  // The pixbuf is taken only when both the write and the close succeeded.
  GdkPixbuf* read = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (read == nullptr) {
    g_object_unref(loader);
    return nullptr;
  }
  if (kept != nullptr) g_object_unref(kept);
  // The loader owns the pixbuf it hands out and is released below, so the cache takes its own
  // reference first.
  kept = GDK_PIXBUF(g_object_ref(read));
  kept_from = base64;
  g_object_unref(loader);
  return kept;
}

// Does nothing for a window without a view. Paths that are not strings, or that g_filename_to_uri
// refuses (for example relative ones), are skipped. With no usable path at all, no drag starts and
// nothing is connected.
void drag_out(ShellWindow& w, const json::Value& args) {
  if (w.view() == nullptr) return;
  const json::Value* paths = args.is_object() ? args.find("paths") : nullptr;
  auto out = std::make_unique<DragOut>();
  if (paths && paths->is_array()) {
    for (const auto& p : paths->as_array()) {
      if (!p.is_string()) continue;
      if (gchar* uri = g_filename_to_uri(std::string(p.as_string()).c_str(), nullptr, nullptr)) {
        out->uris.emplace_back(uri);
        g_free(uri);
      }
    }
  }
  if (out->uris.empty()) return;
  // From here the DragOut belongs to the two signal handlers, and DragOut::finish frees it.
  DragOut* d = out.release();
  d->source = GTK_WIDGET(w.view());
  d->get = g_signal_connect(
      d->source, "drag-data-get",
      G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer user) {
        auto* d = static_cast<DragOut*>(user);
        std::vector<gchar*> uris;
        for (auto& u : d->uris) uris.push_back(u.data());
        uris.push_back(nullptr);
        gtk_selection_data_set_uris(data, uris.data());
      }),
      d);
  // Connected after the default handlers, so the DragOut is freed only after GTK's own drag-end
  // work.
  d->end = g_signal_connect_after(d->source, "drag-end",
                                  G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer user) {
                                    DragOut::finish(static_cast<DragOut*>(user));
                                  }),
                                  d);
  GtkTargetEntry uri_list{const_cast<gchar*>("text/uri-list"), 0, 0};
  GtkTargetList* targets = gtk_target_list_new(&uri_list, 1);
  GdkDragContext* drag = gtk_drag_begin_with_coordinates(d->source, targets, GDK_ACTION_COPY, 1,
                                                         nullptr, -1, -1);
  gtk_target_list_unref(targets);
  // A drag that never started sends no drag-end, so the handlers are removed and d is freed here.
  if (drag == nullptr) return DragOut::finish(d);
  const json::Value* picture = args.find("picture");
  if (GdkPixbuf* icon = picture && picture->is_string() ? drag_picture(std::string(picture->as_string())) : nullptr) {
    // The picture hangs centred under the pointer: a 64x48 icon gets its hotspot at (32, 24).
    gtk_drag_set_icon_pixbuf(drag, icon, gdk_pixbuf_get_width(icon) / 2, gdk_pixbuf_get_height(icon) / 2);
  }
}

#ifdef VOKRA_TEST_HOOKS
// What the test hooks can read of the application: AppState's plain fields and each window.
std::string state_json(ShellHost& s) {
  lib::AppState& st = *s.ctx.state;
  json::Value v = json::Value::object();
  v.set("current_space", json::Value(st.current_space.with([](std::string& c) { return c; })));
  v.set("data_dir", json::Value(st.data_dir.string()));
  auto link = st.start_link.with([](std::optional<std::string>& l) { return l; });
  // An absent start link becomes JSON null rather than a missing key.
  v.set("start_link", link ? json::Value(*link) : json::Value(nullptr));
  auto active = st.active.with([](lib::ActiveChannel& a) { return a; });
  json::Value channel(nullptr);
  if (active) {
    channel = json::Value::array();
    channel.push_back(json::Value(active->first));
    channel.push_back(json::Value(active->second));
  }
  v.set("active", std::move(channel));
  json::Value woken = json::Value::array();
  for (const auto& id : st.woken.with([](std::set<std::string>& w) { return w; })) woken.push_back(json::Value(id));
  v.set("woken", std::move(woken));
  v.set("focused", json::Value(st.focused.load()));
  v.set("installer_started", json::Value(st.installer_started.load()));
  v.set("show_on_ready", json::Value(lib::show_on_ready.load()));
  json::Value windows = json::Value::array();
  for (auto& w : s.windows) {
    json::Value one = json::Value::object();
    one.set("label", json::Value(w->label()));
    one.set("visible", json::Value(w->visible()));
    one.set("minimized", json::Value(w->minimized()));
    auto [width, height] = w->size();
    json::Value size = json::Value::object();
    size.set("width", json::Value(width));
    size.set("height", json::Value(height));
    one.set("size", std::move(size));
    // The count of show() calls, which a test uses to check whether a delayed show fired.
    one.set("shows", json::Value(w->shows));
    windows.push_back(std::move(one));
  }
  v.set("windows", std::move(windows));
  return v.to_string();
}
#endif

// A successful answer whose body is the JSON text null.
Reply::Answer null_answer() { return Reply::Answer{true, "null"}; }

// The test hooks' operations, at __test/<op>; nothing for a name they do not know.
std::optional<Reply::Answer> test_op([[maybe_unused]] std::string_view op, [[maybe_unused]] const json::Value& args) {
#ifdef VOKRA_TEST_HOOKS
  // Gives nullopt when args is not an object, or when the key is missing or not a string.
  auto text_arg = [&](std::string_view key) -> std::optional<std::string> {
    const json::Value* v = args.is_object() ? args.find(key) : nullptr;
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->as_string());
  };
  if (op == "__test/report") {
    const std::optional<std::string> text = text_arg("text");
    // Writes the page's text to stderr with a PAGE prefix and flushes at once, so the line appears
    // while the shell is still running.
    std::fprintf(stderr, "PAGE %s\n", text ? text->c_str() : "");
    std::fflush(stderr);
    return null_answer();
  }
  if (op == "__test/emit") {
    // The page hears an event from the native side, as a later command's push would send it.
    const std::optional<std::string> name = text_arg("name");
    const json::Value* payload = args.is_object() ? args.find("payload") : nullptr;
    if (!name) return Reply::Answer{false, arg_error(op, "name", kMissingKey)};
    // A missing payload is sent as null; any other payload is serialised again from the parsed
    // value.
    g_shell->handle().emit(*name, payload ? payload->to_string() : "null");
    return null_answer();
  }
  if (op == "__test/state") return Reply::Answer{true, state_json(*g_shell)};
  if (op == "__test/bytes") {
    // A raw result as a command's Reply::ok_bytes gives it: `text` as is, of content type `type`.
    const std::optional<std::string> type = text_arg("type");
    const std::optional<std::string> text = text_arg("text");
    if (!type) return Reply::Answer{false, arg_error(op, "type", kMissingKey)};
    // The third field carries the content type, so this answer goes out as raw bytes of that type.
    // A missing text gives an empty body.
    return Reply::Answer{true, text ? *text : "", *type};
  }
  if (op == "__test/sharebar") {
    std::optional<std::pair<int, int>> at;
    const json::Value* x = args.is_object() ? args.find("x") : nullptr;
    const json::Value* y = args.is_object() ? args.find("y") : nullptr;
    if (x && y && x->is_number() && y->is_number()) {
      // The numbers are truncated toward zero, so 10.9 becomes 10. Without both numbers, the share
      // bar opens with no position.
      at = std::pair{static_cast<int>(x->as_number().as_double()),
                     static_cast<int>(y->as_number().as_double())};
    }
    screen::open_sharebar(g_shell->handle(), at);
    return null_answer();
  }
  if (op == "__test/allow") {
    const std::optional<std::string> path = text_arg("path");
    if (!path) return Reply::Answer{false, arg_error(op, "path", kMissingKey)};
    pickers::allow_path(*path);
    return null_answer();
  }
  if (op == "__test/window/close") {
    const std::optional<std::string> label = text_arg("label");
    if (!label) return Reply::Answer{false, arg_error(op, "label", kMissingKey)};
    ShellWindow* w = g_shell->by_label(*label);
    if (w == nullptr) return Reply::Answer{false, "no hay ventana \"" + *label + "\""};
    // Goes through the window's own close(), so the close rule applies exactly as it does for a
    // close button.
    w->close();
    return null_answer();
  }
#endif
  return std::nullopt;
}

// The layout probe's window sizes; anything but two sizes a screen can hold is ignored.
void resize(ShellWindow& w, const json::Value& args) {
  const json::Value* width = args.is_object() ? args.find("width") : nullptr;
  const json::Value* height = args.is_object() ? args.find("height") : nullptr;
  if (!width || !height || !width->is_number() || !height->is_number()) return;
  const double x = width->as_number().as_double();
  const double y = height->as_number().as_double();
  // Written as a negated range test so that a NaN, which fails every comparison, is also ignored.
  if (!(x >= 200 && x <= 16384 && y >= 200 && y <= 16384)) return;
  w.set_size(static_cast<int>(x), static_cast<int>(y));
}

// The shell's own operations, at ipc://localhost/__shell/<op>, for the window `w` that asked
// (none when it is gone).
std::optional<Reply::Answer> shell_op(ShellWindow* w, std::string_view op, const json::Value& args) {
  if (op == "app/version") return Reply::Answer{true, json_string(VOKRA_VERSION)};
  // When the asking window is gone, the answer is false.
  if (op == "window/is_focused") return Reply::Answer{true, w && w->focused() ? "true" : "false"};
  using Act = void (*)(ShellWindow&, const json::Value&);
  // The lambdas capture nothing, so they convert to plain function pointers and the table can be
  // constexpr.
  static constexpr std::pair<std::string_view, Act> kWindowOps[] = {
      {"window/minimize", [](ShellWindow& w, const json::Value&) { w.minimize(); }},
      {"window/toggle_maximize", [](ShellWindow& w, const json::Value&) { w.toggle_maximize(); }},
      {"window/close", [](ShellWindow& w, const json::Value&) { w.close(); }},
      {"window/start_dragging", [](ShellWindow& w, const json::Value&) { w.begin_drag(); }},
      {"window/set_size", [](ShellWindow& w, const json::Value& a) { resize(w, a); }},
      {"drag/start", [](ShellWindow& w, const json::Value& a) { drag_out(w, a); }},
  };
  for (auto [name, act] : kWindowOps) {
    if (op != name) continue;
    // When the asking window is gone, a known operation still answers null but does nothing.
    if (w != nullptr) act(*w, args);
    return null_answer();
  }
  return std::nullopt;
}

// One command of the page of window `label`: a bridge command to the dispatcher, or one of the
// shell's (or test hooks') own operations. `done` gets the status, content type and body,
// possibly on another thread; on the main thread.
void run_command(ShellHost& s, const std::string& label, const std::string& name, std::string body,
                 std::function<void(int, std::string, std::string)> done) {
  // The body is parsed once. The shell and test operations always get an object, which is empty
  // when the body is not a JSON object. Bridge commands get the parsed object, or else the raw
  // body text.
  auto parsed = json::Value::from_str(body);
  const bool object = parsed && parsed->is_object();
  if (name.starts_with("__shell/") || name.starts_with("__test/")) {
    const json::Value args = object ? *parsed : json::Value::object();
    // substr(8) drops the "__shell/" prefix, so shell_op sees names such as "window/close".
    // test_op gets the whole name.
    auto a = name.starts_with("__test/") ? test_op(name, args) : shell_op(s.by_label(label), name.substr(8), args);
    // A name that neither table knows is answered 404 with the error as a JSON string.
    if (!a) return done(404, std::string(kJsonType), json_string(unknown_command(name)));
    // 400 is the status used for a failed answer here.
    auto out = bridge_answer(std::move(*a), 400);
    done(out.status, std::move(out.type), std::move(out.body));
    return;
  }
  // A name the table does not know is answered through the same reply, with 404.
  auto status = std::make_shared<int>(400);
  Reply reply([done, status](Reply::Answer a) {
    auto out = bridge_answer(std::move(a), *status);
    done(out.status, std::move(out.type), std::move(out.body));
  });
  CommandCall call{name, object ? std::variant<json::Value, std::string>(*parsed)
                                : std::variant<json::Value, std::string>(std::move(body)),
                   label, std::make_shared<AppHandle>(s.handle()), std::move(reply)};
  // Having no dispatcher, or a dispatcher that returns false, counts as the command being unknown.
  if (!s.dispatch || !s.dispatch(std::move(call))) {
    *status = 404;
    call.reply.err(unknown_command(name));
  }
}

// The bridge: POST ipc://localhost/<command>, the argument object as the body.
void serve_ipc(WebKitURISchemeRequest* request, gpointer) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // A CORS preflight is answered 204 before any other check, with the allowed origin that finish
  // always adds.
  if (method != nullptr && std::string_view(method) == "OPTIONS") {
    finish(request, 204, "text/plain", "");
    return;
  }
  if (!admitted(request)) {
    finish(request, 403, "text/plain", "");
    return;
  }
  auto url = links::Url::parse(webkit_uri_scheme_request_get_uri(request));
  // A path of "/" or shorter names no command and gets 404.
  if (!url || url->hostname() != "localhost" || url->pathname().size() < 2) {
    finish(request, 404, "application/json", json_string(unknown_command("")));
    return;
  }
  bool too_big = false;
  auto body = read_body(request, too_big);
  if (!body) {
    finish(request, too_big ? 413 : 400, "text/plain", "");
    return;
  }
  // admitted has already found this view among the windows, so the lookup cannot be null here.
  ShellWindow& caller = *g_shell->by_view(webkit_uri_scheme_request_get_web_view(request));
  // The reference keeps the request alive until the main-context call finishes it and drops the
  // reference again.
  g_object_ref(request);
  // The answer may come from any thread; the request is finished on the main loop.
  run_command(*g_shell, caller.label(), url->pathname().substr(1), std::move(*body),
              [request](int status, std::string type, std::string body) {
                // Carries the request and the answer to the main context; the invoked function
                // deletes it after finishing.
                struct Pending {
                  WebKitURISchemeRequest* request;
                  int status;
                  std::string type;
                  std::string body;
                };
                g_main_context_invoke(
                    nullptr,
                    [](gpointer data) -> gboolean {
                      auto* p = static_cast<Pending*>(data);
                      finish(p->request, p->status, p->type, std::move(p->body));
                      g_object_unref(p->request);
                      delete p;
                      return G_SOURCE_REMOVE;
                    },
                    new Pending{request, status, std::move(type), std::move(body)});
              });
}

// Returning TRUE means the decision has been taken here; FALSE leaves WebKit to use its default.
// An answer the view cannot display is ignored instead of downloaded. A new-window request goes to
// lib::on_new_window and is refused. Any other navigation goes ahead only when its address parses
// and lib::on_navigation accepts it.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
      webkit_policy_decision_ignore(decision);  // no downloads
      return TRUE;
    }
    return FALSE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  auto url = links::Url::parse(webkit_uri_request_get_uri(req));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    if (url) lib::on_new_window(*url);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (!url || !lib::on_navigation(*url)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// window.open comes here without a new-window decision first: it goes outside the same way,
// and no view is ever made for it.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  if (auto url = links::Url::parse(webkit_uri_request_get_uri(req))) lib::on_new_window(*url);
  return nullptr;
}

// The close rule's say on a close request: true when the window stays.
bool close_kept(ShellWindow& w) {
  // The close rule sees the event through a Window handle and may set prevent.
  lib::WindowEvent event = lib::window_event::CloseRequested{};
  lib::on_window_event(g_shell->handle_of(w), event);
  return std::get<lib::window_event::CloseRequested>(event).prevent;
}

// `w` is destroyed; after the last one the process ends only when the run-event handler lets it.
void window_gone(const ShellWindow* w) {
  // Erasing the entry destroys the ShellWindow. Only when the list is then empty does the
  // run-event handler get an ExitRequested with no code. If it does not prevent it, the loop quits
  // and exit_code stays as it was.
  auto& all = g_shell->windows;
  std::erase_if(all, [&](const auto& one) { return one.get() == w; });
  if (!all.empty()) return;
  lib::RunEvent event = lib::run_event::ExitRequested{};
  lib::on_run_event(g_shell->handle(), event);
  if (!std::get<lib::run_event::ExitRequested>(event).prevent) g_main_loop_quit(g_shell->loop);
}

void close_window(ShellWindow& w) {
  if (g_shell == nullptr || close_kept(w)) return;
  // The destroy handler ends `w`, so nothing here may touch `w` after this line.
  if (GtkWidget* widget = w.widget()) gtk_widget_destroy(widget);  // its destroy handler ends `w`
  else window_gone(&w);
}

// TRUE stops GTK's default destroy and keeps the window. A widget that is not listed gets FALSE
// and is destroyed as usual.
gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
  if (g_shell == nullptr) return FALSE;
  ShellWindow* w = g_shell->by_widget(widget);
  return w != nullptr && close_kept(*w) ? TRUE : FALSE;
}

// Only listed widgets are removed. The teardown in run_webview clears g_shell first, so destroying
// the windows there does not start another exit.
void on_destroy(GtkWidget* widget, gpointer) {
  if (g_shell == nullptr) return;
  if (ShellWindow* w = g_shell->by_widget(widget)) window_gone(w);
}

// Runs on every change of the window's is-active property. The lib handler hears about it first,
// then every page gets a "__window/focus" event, for example {"focused":true} when the window
// gains focus.
void on_active(GObject* object, GParamSpec*, gpointer) {
  if (g_shell == nullptr) return;
  ShellWindow* w = g_shell->by_widget(GTK_WIDGET(object));
  if (w == nullptr) return;
  const bool focused = gtk_window_is_active(GTK_WINDOW(object));
  lib::WindowEvent event = lib::window_event::Focus{focused};
  lib::on_window_event(g_shell->handle_of(*w), event);
  g_shell->handle().emit("__window/focus", focused ? R"({"focused":true})" : R"({"focused":false})");
}

void drag_event(ShellWindow& w, lib::window_event::Drag drag) {
  // The payload is built before the drag is moved into the event below, since the move empties its
  // fields.
  json::Value payload = json::Value::object();
  payload.set("type", json::Value(drag.type));
  payload.set("x", json::Value(drag.x));
  payload.set("y", json::Value(drag.y));
  if (drag.type == "drop") {
    json::Value paths = json::Value::array();
    for (const auto& p : drag.paths) paths.push_back(json::Value(p));
    payload.set("paths", std::move(paths));
  }
  lib::WindowEvent event = std::move(drag);
  lib::on_window_event(g_shell->handle_of(w), event);
  g_shell->handle().emit("__window/drag", payload.to_string());
}

// The first motion after a leave or a drop counts as "enter", and later ones count as "over". The
// drop target is set without default motion handling, so this handler offers the copy action
// itself, and returning TRUE marks the widget as a drop zone at this point.
gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* drag, gint x, gint y, guint time, gpointer) {
  if (g_shell == nullptr) return FALSE;
  ShellWindow* w = g_shell->by_widget(widget);
  if (w == nullptr) return FALSE;
  const bool entered = !w->inside;
  w->inside = true;
  drag_event(*w, {entered ? "enter" : "over", double(x), double(y), {}});
  gdk_drag_status(drag, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer) {
  if (g_shell == nullptr) return;
  ShellWindow* w = g_shell->by_widget(widget);
  // A leave with no drag inside sends nothing, so a page never hears two leaves in a row.
  if (w == nullptr || !w->inside) return;
  w->inside = false;
  drag_event(*w, {"leave", 0, 0, {}});
}

// Only URIs that g_filename_from_uri accepts become paths; any other URI in the list is skipped.
// The drag is finished as a success without deleting the source, and that happens before the
// window lookup, so the source gets its answer even for an unlisted widget.
void on_drop(GtkWidget* widget, GdkDragContext* drag, gint x, gint y, GtkSelectionData* data, guint,
             guint time, gpointer) {
  gchar** uris = gtk_selection_data_get_uris(data);
  std::vector<std::string> paths;
  for (gchar** u = uris; u != nullptr && *u != nullptr; ++u) {
    if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
      paths.emplace_back(path);
      g_free(path);
    }
  }
  g_strfreev(uris);
  gtk_drag_finish(drag, TRUE, FALSE, time);
  ShellWindow* w = g_shell ? g_shell->by_widget(widget) : nullptr;
  if (w == nullptr) return;
  w->inside = false;
  drag_event(*w, {"drop", double(x), double(y), std::move(paths)});
}

// Every handler is connected with no user data and finds its window through g_shell. With
// GTK_DEST_DEFAULT_DROP, GTK itself asks for the data on a drop, so on_drop receives the URI list.
void connect_window(GtkShellWindow& w) {
  WebKitWebView* view = w.view();
  GtkWidget* window = w.widget();
  // window.open reaches the new-window decision (which refuses it and opens the link outside)
  // instead of being dropped unseen by WebKit's pop-up blocker.
  webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view), TRUE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active), nullptr);
  GtkTargetEntry uri_list{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_dest_set(window, GTK_DEST_DEFAULT_DROP, &uri_list, 1, GDK_ACTION_COPY);
  g_signal_connect(window, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
  g_signal_connect(window, "drag-leave", G_CALLBACK(on_drag_leave), nullptr);
  g_signal_connect(window, "drag-data-received", G_CALLBACK(on_drop), nullptr);
}

// One web context serves all windows. All three schemes count as secure. ipc: and thumb: are
// enabled for CORS, so the page at the vokra-ui origin can fetch them, and each handler is
// registered without user data.
void register_schemes(ShellHost& s) {
  s.web = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.web);
  for (const char* scheme : {"vokra-ui", "ipc", "thumb"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
  }
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "thumb");
  webkit_web_context_register_uri_scheme(s.web, "vokra-ui", serve_page, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(s.web, "ipc", serve_ipc, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(s.web, "thumb", serve_thumb, nullptr, nullptr);
}

}  // namespace

// The order matters: the host and g_shell exist before any window or server, setup runs last
// before the loop, and the teardown begins once the loop returns. The call returns the code exit()
// kept, or 0.
int run_webview(lib::StartContext ctx, Dispatcher dispatch, InstanceServer* instance) {
  bool headless = false;
#ifdef VOKRA_TEST_HOOKS
  // A bad address ends the run with kExitBadAddress. An empty value means no test server is asked
  // for.
  auto http_port = test_http::requested_port();
  if (!http_port) {
    std::fprintf(stderr, "%s\n", http_port.error().display().c_str());
    return test_http::kExitBadAddress;
  }
  const char* headless_env = std::getenv("VOKRA_TEST_HEADLESS");
  headless = headless_env != nullptr && std::string_view(headless_env) == "1";
#endif
  // Headless runs never initialise GTK, so they need no display; they make no web context either.
  if (!headless && !gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "sin pantalla: no se pudo abrir la sesión gráfica\n");
    return 1;
  }
  auto host = std::make_shared<ShellHost>(std::move(ctx), std::move(dispatch));
  ShellHost& s = *host;
  s.headless = headless;
  g_shell = host.get();
  s.loop = g_main_loop_new(nullptr, FALSE);
  if (!headless) register_schemes(s);
  const AppHandle app = s.handle();
#ifdef VOKRA_TEST_HOOKS
  if (*http_port) {
    // The page over http is the main window's page: its commands run for "main".
    auto command = [weak = std::weak_ptr<ShellHost>(host)](std::string name, std::string body, test_http::Done done) {
      auto h = weak.lock();
      const bool queued = h && h->post([h, name = std::move(name), body = std::move(body), done]() mutable {
        run_command(*h, lib::kMainWindow, name, std::move(body), done);
      });
      if (!queued) done(503, std::string(kJsonType), json_string("la aplicación terminó"));
    };
    auto server = test_http::Server::start(lib::runtime(), **http_port, std::move(command));
    // If the server does not start, everything made so far is undone, g_shell is cleared, and the
    // run ends with 1.
    if (!server) {
      std::fprintf(stderr, "%s\n", server.error().display().c_str());
      g_shell = nullptr;
      g_main_loop_unref(s.loop);
      if (s.web) g_object_unref(s.web);
      return 1;
    }
    s.http = *server;
  }
#endif
  if (instance != nullptr) {
    // Activations of a second instance arrive on the default main context and go to the lib
    // handler with their arguments, working directory and token.
    auto served = instance->serve(g_main_context_default(), [app](Activation a) {
      lib::on_second_instance(app, a.args, a.cwd, a.activation_token);
    });
    if (!served) base::log::get("vokra_app::shell")->warn("instancia única: {}", served.error().display());
  }
  // Before the sessions start, so that no call notification of theirs rings nowhere.
  lib::set_call_hook(call::on_call_notification);
  lib::setup(app, {s.ctx.app_slot, s.ctx.background, lib::notify_session_end});
  // Blocks until exit() or window_gone quits the loop.
  g_main_loop_run(s.loop);
  // From here on, post fails, so HTTP commands that arrive now get 503 instead of waiting on a
  // loop that no longer runs.
  s.close_queue();
#ifdef VOKRA_TEST_HOOKS
  if (s.http) s.http->stop();
#endif
  {
    lib::RunEvent event = lib::run_event::Exit{};
    lib::on_run_event(app, event);
  }
  // Destroying a window runs its destroy handler, which must not ask to exit again.
  g_shell = nullptr;
  // The windows are moved out before their widgets are destroyed. With g_shell already null, the
  // destroy handlers do nothing, and clearing the vector then frees the ShellWindow objects.
  auto windows = std::move(s.windows);
  for (auto& w : windows) {
    if (w->widget()) gtk_widget_destroy(w->widget());
  }
  windows.clear();
  // The handles in AppState and the slot would otherwise keep the shell alive.
  s.ctx.state->app.with([](std::shared_ptr<AppHandle>& h) { h.reset(); });
  if (s.ctx.app_slot) s.ctx.app_slot->with([](std::shared_ptr<AppHandle>& h) { h.reset(); });
  if (s.web) g_object_unref(s.web);
  g_main_loop_unref(s.loop);
  return s.exit_code;
}

}  // namespace shell
