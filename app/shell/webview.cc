// The desktop shell on GTK 3 and WebKitGTK: one main loop, one web context, the main window
// "main" with the page from the asset table, and the command bridge on the ipc: scheme.
#include "app/shell/webview.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>
#include <deque>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/lib/navigation.h"
#include "app/lib/platform.h"
#include "app/lib/window.h"
#include "app/links/links.h"
#include "app/pickers/state.h"
#include "app/shell/assets.h"
#include "app/shell/command_call.h"
#include "app/shell/single_instance.h"
#include "base/json/value.h"
#include "base/log.h"

namespace shell {
namespace {

constexpr const char* kPageOrigin = "vokra-ui://localhost";
constexpr gsize kMaxBody = gsize{1} << 30;

class ShellHost;
ShellHost* g_shell = nullptr;  // the one shell of the process, for the scheme callbacks

std::string json_string(std::string_view text) { return json::Value(std::string(text)).to_string(); }

GdkRGBA rgba(unsigned rgb) {
  return GdkRGBA{((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0, 1};
}

class GtkShellWindow final : public NativeWindow {
 public:
  GtkShellWindow(std::string label, std::uint64_t id, GtkWidget* window, WebKitWebView* view)
      : label_(std::move(label)), id_(id), window_(window), view_(view) {}

  const std::string& label() const { return label_; }
  std::uint64_t id() const { return id_; }
  GtkWidget* widget() const { return window_; }
  WebKitWebView* view() const { return view_; }
  bool inside = false;  // a drag is over the window

  void show() override { gtk_widget_show(window_); }
  void hide() override { gtk_widget_hide(window_); }
  void minimize() override { gtk_window_iconify(w()); }
  void unminimize() override { gtk_window_deiconify(w()); }
  void toggle_maximize() override {
    gtk_window_is_maximized(w()) ? gtk_window_unmaximize(w()) : gtk_window_maximize(w());
  }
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
    if (pointer == nullptr || !gtk_widget_get_visible(window_)) return false;
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(w(), 1, x, y, GDK_CURRENT_TIME);
    return true;
  }
  void close() override {
    if (gtk_widget_get_realized(window_)) {
      gtk_window_close(w());
      return;
    }
    // Never shown, so the window manager cannot ask: the close goes the same way by hand.
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    gboolean kept = FALSE;
    g_signal_emit_by_name(window_, "delete-event", event, &kept);
    gdk_event_free(event);
    if (!kept) gtk_widget_destroy(window_);  // `this` is gone from here on
  }
  bool visible() const override { return gtk_widget_get_visible(window_); }
  bool minimized() const override {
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
  std::string label_;
  std::uint64_t id_;
  GtkWidget* window_;
  WebKitWebView* view_;
};

// Runs window.__vokraEmit(name, payload) in the page. U+2028 and U+2029 are escaped: valid in
// JSON, they end a line in older script parsers.
std::string emit_script(std::string_view name, std::string_view json_payload) {
  std::string script = "window.__vokraEmit && window.__vokraEmit(" + json_string(name) + "," +
                       std::string(json_payload) + ")";
  for (auto [raw, escaped] : {std::pair<std::string_view, std::string_view>{"\xE2\x80\xA8", "\\u2028"},
                              {"\xE2\x80\xA9", "\\u2029"}}) {
    for (std::size_t at; (at = script.find(raw)) != std::string::npos;) script.replace(at, raw.size(), escaped);
  }
  return script;
}

void connect_window(GtkShellWindow& w);

class ShellHost final : public Host, public std::enable_shared_from_this<ShellHost> {
 public:
  ShellHost(lib::StartContext c, Dispatcher d) : ctx(std::move(c)), dispatch(std::move(d)) {}

  lib::StartContext ctx;
  Dispatcher dispatch;
  GMainLoop* loop = nullptr;
  WebKitWebContext* web = nullptr;
  std::thread::id main_thread = std::this_thread::get_id();
  std::vector<std::unique_ptr<GtkShellWindow>> windows;
  std::uint64_t next_id = 1;
  int exit_code = 0;

  AppHandle handle() { return AppHandle(shared_from_this()); }

  GtkShellWindow* by_view(WebKitWebView* view) {
    for (auto& w : windows) {
      if (w->view() == view) return w.get();
    }
    return nullptr;
  }
  GtkShellWindow* by_widget(GtkWidget* widget) {
    for (auto& w : windows) {
      if (w->widget() == widget) return w.get();
    }
    return nullptr;
  }
  Window handle_of(const GtkShellWindow& w) { return Window(shared_from_this(), w.label(), w.id()); }

  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread; }

  bool post(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    queue_.push_back(std::move(fn));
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

  bool post_after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    struct Timer {
      ShellHost* host;
      guint id;
      std::function<void()> fn;
    };
    auto* t = new Timer{this, 0, std::move(fn)};
    GSource* source = g_timeout_source_new(static_cast<guint>(delay.count()));
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          auto* t = static_cast<Timer*>(data);
          {
            std::lock_guard lock(t->host->mu_);
            t->host->timers_.erase(t->id);
          }
          t->fn();
          return G_SOURCE_REMOVE;
        },
        t, [](gpointer data) { delete static_cast<Timer*>(data); });
    t->id = g_source_attach(source, nullptr);
    g_source_unref(source);
    timers_.insert(t->id);
    return true;
  }

  void emit_now(const std::string& name, const std::string& json_text) override {
    const std::string script = emit_script(name, json_text);
    for (auto& w : windows) {
      webkit_web_view_evaluate_javascript(w->view(), script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    }
  }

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

  std::pair<std::optional<std::uint64_t>, std::string> create(const WindowSpec& spec) override {
    if (closed_) return {std::nullopt, "la aplicación terminó"};
    if (id_of(spec.label)) return {std::nullopt, "ya hay una ventana \"" + spec.label + "\""};
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
    gtk_window_set_decorated(GTK_WINDOW(window), spec.decorated ? TRUE : FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
    GdkGeometry min{};
    min.min_width = spec.min_width;
    min.min_height = spec.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &min, GDK_HINT_MIN_SIZE);
    // The window's own colour, until the page paints.
    GtkCssProvider* css = gtk_css_provider_new();
    char rule[96];
    std::snprintf(rule, sizeof rule, "window { background-color: #%06x; }", spec.background & 0xFFFFFF);
    gtk_css_provider_load_from_data(css, rule, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, nullptr));
    GdkRGBA colour = rgba(spec.background);
    webkit_web_view_set_background_color(view, &colour);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    const std::uint64_t id = next_id++;
    windows.push_back(std::make_unique<GtkShellWindow>(spec.label, id, window, view));
    connect_window(*windows.back());
    if (spec.visible) gtk_widget_show(window);
    webkit_web_view_load_uri(view, spec.url.c_str());
    return {id, ""};
  }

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
      if (GSource* s = g_main_context_find_source_by_id(nullptr, t)) g_source_destroy(s);
    }
  }

 private:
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

void finish(WebKitURISchemeRequest* request, int status, std::string_view type, std::string body,
            bool html_policy = false) {
  auto* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, std::string(type).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", kPageOrigin);
  if (html_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", std::string(kPagePolicy).c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}


// The page: vokra-ui://localhost/<path> from the asset table.
void serve_page(WebKitURISchemeRequest* request, gpointer) {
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
  const bool html = asset->type == "text/html";
  finish(request, 200, asset->type, std::move(asset->bytes), html);
}

void serve_thumb(WebKitURISchemeRequest* request, gpointer) { finish(request, 404, "text/plain", ""); }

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

void drag_out(GtkShellWindow& w, const json::Value& args) {
  const json::Value* paths = args.is_object() ? args.find("paths") : nullptr;
  auto out = std::make_unique<DragOut>();
  if (paths && paths->is_array()) {
    for (const auto& p : paths->as_array()) {
      if (!p.is_string()) continue;
      if (gchar* uri = g_filename_to_uri(p.as_string().c_str(), nullptr, nullptr)) {
        out->uris.emplace_back(uri);
        g_free(uri);
      }
    }
  }
  if (out->uris.empty()) return;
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
  if (drag == nullptr) DragOut::finish(d);
}

// The shell's own operations, at ipc://localhost/__shell/<op> (and __test/<op> with hooks),
// for the window `w` that asked.
std::optional<Reply::Answer> shell_op(GtkShellWindow& w, std::string_view op, const json::Value& args) {
  if (op == "app/version") return Reply::Answer{true, json_string(VOKRA_VERSION)};
  if (op == "window/minimize") {
    w.minimize();
    return Reply::Answer{true, "null"};
  }
  if (op == "window/toggle_maximize") {
    w.toggle_maximize();
    return Reply::Answer{true, "null"};
  }
  if (op == "window/close") {
    w.close();
    return Reply::Answer{true, "null"};
  }
  if (op == "window/is_focused") return Reply::Answer{true, w.focused() ? "true" : "false"};
  if (op == "window/start_dragging") {
    w.begin_drag();
    return Reply::Answer{true, "null"};
  }
  if (op == "drag/start") {
    drag_out(w, args);
    return Reply::Answer{true, "null"};
  }
#ifdef VOKRA_TEST_HOOKS
  if (op == "__test/report") {
    const json::Value* text = args.is_object() ? args.find("text") : nullptr;
    std::fprintf(stderr, "PAGE %s\n", text && text->is_string() ? text->as_string().c_str() : "");
    std::fflush(stderr);
    return Reply::Answer{true, "null"};
  }
  if (op == "__test/emit") {
    // The page hears an event from the native side, as a later command's push would send it.
    const json::Value* name = args.is_object() ? args.find("name") : nullptr;
    const json::Value* payload = args.is_object() ? args.find("payload") : nullptr;
    if (!name || !name->is_string()) return Reply::Answer{false, arg_error("__test/emit", "name", kMissingKey)};
    g_shell->handle().emit(name->as_string(), payload ? payload->to_string() : "null");
    return Reply::Answer{true, "null"};
  }
#endif
  return std::nullopt;
}

void answer(WebKitURISchemeRequest* request, const Reply::Answer& a, int error_status) {
  if (a.ok) finish(request, 200, "application/json", a.text);
  else finish(request, error_status, "application/json", json_string(a.text));
}

// The bridge: POST ipc://localhost/<command>, the argument object as the body.
void serve_ipc(WebKitURISchemeRequest* request, gpointer) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method != nullptr && std::string_view(method) == "OPTIONS") {
    finish(request, 204, "text/plain", "");
    return;
  }
  if (!admitted(request)) {
    finish(request, 403, "text/plain", "");
    return;
  }
  auto url = links::Url::parse(webkit_uri_scheme_request_get_uri(request));
  if (!url || url->hostname() != "localhost" || url->pathname().size() < 2) {
    finish(request, 404, "application/json", json_string(unknown_command("")));
    return;
  }
  const std::string name = url->pathname().substr(1);
  bool too_big = false;
  auto body = read_body(request, too_big);
  if (!body) {
    finish(request, too_big ? 413 : 400, "text/plain", "");
    return;
  }
  auto parsed = json::Value::from_str(*body);
  const bool object = parsed && parsed->is_object();
  GtkShellWindow& caller = *g_shell->by_view(webkit_uri_scheme_request_get_web_view(request));
  if (name.starts_with("__shell/") || name.starts_with("__test/")) {
    const std::string op = name.starts_with("__shell/") ? name.substr(8) : name;
    auto a = shell_op(caller, op, object ? *parsed : json::Value::object());
    if (!a) a = Reply::Answer{false, unknown_command(name)};
    answer(request, *a, 404);
    return;
  }
  g_object_ref(request);
  // The reply may come from any thread; the request is finished on the main loop. A name the
  // table does not know is answered through the same reply, with 404.
  auto status = std::make_shared<int>(400);
  Reply reply([request, status](Reply::Answer a) {
    struct Pending {
      WebKitURISchemeRequest* request;
      Reply::Answer answer;
      int status;
    };
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
          auto* p = static_cast<Pending*>(data);
          answer(p->request, p->answer, p->status);
          g_object_unref(p->request);
          delete p;
          return G_SOURCE_REMOVE;
        },
        new Pending{request, std::move(a), *status});
  });
  CommandCall call{name, object ? std::variant<json::Value, std::string>(*parsed)
                                : std::variant<json::Value, std::string>(*body),
                   caller.label(), std::make_shared<AppHandle>(g_shell->handle()), std::move(reply)};
  if (!g_shell->dispatch || !g_shell->dispatch(std::move(call))) {
    *status = 404;
    call.reply.err(unknown_command(name));
  }
}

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

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
  if (g_shell == nullptr) return FALSE;
  GtkShellWindow* w = g_shell->by_widget(widget);
  if (w == nullptr) return FALSE;
  lib::WindowEvent event = lib::window_event::CloseRequested{};
  lib::on_window_event(g_shell->handle_of(*w), event);
  return std::get<lib::window_event::CloseRequested>(event).prevent ? TRUE : FALSE;
}

void on_destroy(GtkWidget* widget, gpointer) {
  if (g_shell == nullptr) return;
  auto& all = g_shell->windows;
  std::erase_if(all, [&](const auto& w) { return w->widget() == widget; });
  if (!all.empty()) return;
  // The last window closed: the process ends only when the run-event handler lets it.
  lib::RunEvent event = lib::run_event::ExitRequested{};
  lib::on_run_event(g_shell->handle(), event);
  if (!std::get<lib::run_event::ExitRequested>(event).prevent) g_main_loop_quit(g_shell->loop);
}

void on_active(GObject* object, GParamSpec*, gpointer) {
  if (g_shell == nullptr) return;
  GtkShellWindow* w = g_shell->by_widget(GTK_WIDGET(object));
  if (w == nullptr) return;
  const bool focused = gtk_window_is_active(GTK_WINDOW(object));
  lib::WindowEvent event = lib::window_event::Focus{focused};
  lib::on_window_event(g_shell->handle_of(*w), event);
  g_shell->handle().emit("__window/focus", focused ? R"({"focused":true})" : R"({"focused":false})");
}

void drag_event(GtkShellWindow& w, lib::window_event::Drag drag) {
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

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* drag, gint x, gint y, guint time, gpointer) {
  if (g_shell == nullptr) return FALSE;
  GtkShellWindow* w = g_shell->by_widget(widget);
  if (w == nullptr) return FALSE;
  const bool entered = !w->inside;
  w->inside = true;
  drag_event(*w, {entered ? "enter" : "over", double(x), double(y), {}});
  gdk_drag_status(drag, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer) {
  if (g_shell == nullptr) return;
  GtkShellWindow* w = g_shell->by_widget(widget);
  if (w == nullptr || !w->inside) return;
  w->inside = false;
  drag_event(*w, {"leave", 0, 0, {}});
}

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
  GtkShellWindow* w = g_shell ? g_shell->by_widget(widget) : nullptr;
  if (w == nullptr) return;
  w->inside = false;
  drag_event(*w, {"drop", double(x), double(y), std::move(paths)});
}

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

int run_webview(lib::StartContext ctx, Dispatcher dispatch, InstanceServer* instance) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "sin pantalla: no se pudo abrir la sesión gráfica\n");
    return 1;
  }
  auto host = std::make_shared<ShellHost>(std::move(ctx), std::move(dispatch));
  ShellHost& s = *host;
  g_shell = host.get();
  s.loop = g_main_loop_new(nullptr, FALSE);
  register_schemes(s);
  const AppHandle app = s.handle();
  if (instance != nullptr) {
    auto served = instance->serve(g_main_context_default(), [app](Activation a) {
      lib::on_second_instance(app, a.args, a.cwd, a.activation_token);
    });
    if (!served) base::log::get("vokra_app::shell")->warn("instancia única: {}", served.error().display());
  }
  lib::setup(app, {s.ctx.app_slot, s.ctx.background});
  g_main_loop_run(s.loop);
  s.close_queue();
  {
    lib::RunEvent event = lib::run_event::Exit{};
    lib::on_run_event(app, event);
  }
  // Destroying a window runs its destroy handler, which must not ask to exit again.
  g_shell = nullptr;
  auto windows = std::move(s.windows);
  for (auto& w : windows) gtk_widget_destroy(w->widget());
  windows.clear();
  // The handles in AppState and the slot would otherwise keep the shell alive.
  s.ctx.state->app.with([](std::shared_ptr<AppHandle>& h) { h.reset(); });
  if (s.ctx.app_slot) s.ctx.app_slot->with([](std::shared_ptr<AppHandle>& h) { h.reset(); });
  g_object_unref(s.web);
  g_main_loop_unref(s.loop);
  return s.exit_code;
}

}  // namespace shell
