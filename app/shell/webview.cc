// The desktop shell on GTK 3 and WebKitGTK: one main loop, one web context, the main window
// "main" with the page from the asset table, and the command bridge on the ipc: scheme.
#include "app/shell/webview.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>
#include <string>

#include "app/lib/navigation.h"
#include "app/lib/platform.h"
#include "app/links/links.h"
#include "app/pickers/state.h"
#include "app/shell/assets.h"
#include "app/shell/command_call.h"
#include "app/shell/single_instance.h"
#include "app/update/service.h"
#include "base/json/value.h"
#include "base/log.h"

namespace shell {
namespace {

constexpr const char* kMainLabel = "main";
constexpr const char* kTitle = "Vokra";
constexpr int kWidth = 1280, kHeight = 820, kMinWidth = 900, kMinHeight = 560;
constexpr guint kDelayedShowMs = 1500;
constexpr const char* kPageOrigin = "vokra-ui://localhost";
constexpr gsize kMaxBody = gsize{1} << 30;


struct Shell {
  lib::StartContext ctx;
  Dispatcher dispatch;
  GMainLoop* loop = nullptr;
  WebKitWebContext* web = nullptr;
  GtkWidget* window = nullptr;  // "main", or null once closed
  WebKitWebView* view = nullptr;
  int exit_code = 0;
};

Shell* g_shell = nullptr;  // the one shell of the process, for the scheme callbacks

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

std::string json_string(std::string_view text) { return json::Value(std::string(text)).to_string(); }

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
  if (g_shell == nullptr || view == nullptr || view != g_shell->view) return false;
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

// The shell's own operations, at ipc://localhost/__shell/<op> (and __test/<op> with hooks).
std::optional<Reply::Answer> shell_op(std::string_view op, const json::Value& args) {
  Shell& s = *g_shell;
  GtkWindow* w = s.window ? GTK_WINDOW(s.window) : nullptr;
  if (op == "app/version") return Reply::Answer{true, json_string(VOKRA_VERSION)};
  if (op == "window/minimize") {
    if (w) gtk_window_iconify(w);
    return Reply::Answer{true, "null"};
  }
  if (op == "window/toggle_maximize") {
    if (w) gtk_window_is_maximized(w) ? gtk_window_unmaximize(w) : gtk_window_maximize(w);
    return Reply::Answer{true, "null"};
  }
  if (op == "window/close") {
    if (w) gtk_window_close(w);
    return Reply::Answer{true, "null"};
  }
  if (op == "window/is_focused") {
    return Reply::Answer{true, (w && gtk_window_is_active(w)) ? "true" : "false"};
  }
#ifdef VOKRA_TEST_HOOKS
  if (op == "__test/report") {
    const json::Value* text = args.is_object() ? args.find("text") : nullptr;
    std::fprintf(stderr, "PAGE %s\n", text && text->is_string() ? text->as_string().c_str() : "");
    std::fflush(stderr);
    return Reply::Answer{true, "null"};
  }
#endif
  (void)args;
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
  if (name.starts_with("__shell/") || name.starts_with("__test/")) {
    const std::string op = name.starts_with("__shell/") ? name.substr(8) : name;
    auto a = shell_op(op, object ? *parsed : json::Value::object());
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
                   kMainLabel, nullptr, std::move(reply)};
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

// The close rule: no call control and no tray yet, so a call never counts as active and
// keeping in the tray always minimises.
gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
  Shell& s = *g_shell;
  const bool keep = s.ctx.state->settings.with([](const commands::AppSettings& st) { return st.keep_in_tray; });
  if (keep) {
    gtk_window_iconify(GTK_WINDOW(widget));
    return TRUE;
  }
  s.ctx.state->focused = false;
  s.ctx.state->active.with([](lib::ActiveChannel& a) { a.reset(); });
  s.exit_code = 0;
  g_main_loop_quit(s.loop);
  return TRUE;
}

void on_destroy(GtkWidget*, gpointer) {
  if (g_shell != nullptr) {
    g_shell->window = nullptr;
    g_shell->view = nullptr;
  }
}

void on_active(GObject* object, GParamSpec*, gpointer) {
  g_shell->ctx.state->focused = gtk_window_is_active(GTK_WINDOW(object));
}

void on_drop(GtkWidget*, GdkDragContext* drag, gint, gint, GtkSelectionData* data, guint, guint time,
             gpointer) {
  gchar** uris = gtk_selection_data_get_uris(data);
  std::vector<std::string> paths;
  for (gchar** u = uris; u != nullptr && *u != nullptr; ++u) {
    if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
      paths.emplace_back(path);
      g_free(path);
    }
  }
  g_strfreev(uris);
  pickers::allow_paths(paths);
  gtk_drag_finish(drag, TRUE, FALSE, time);
}

// Shows the window 1.5 s after creation unless the page did earlier. The window is held
// weakly: one closed meanwhile is skipped, never touched.
void delayed_show(GtkWidget* window) {
  auto* weak = new GWeakRef;
  g_weak_ref_init(weak, window);
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kDelayedShowMs,
      [](gpointer data) -> gboolean {
        auto* ref = static_cast<GWeakRef*>(data);
        if (GObject* w = static_cast<GObject*>(g_weak_ref_get(ref))) {
          if (!gtk_widget_get_visible(GTK_WIDGET(w))) gtk_widget_show(GTK_WIDGET(w));
          g_object_unref(w);
        }
        return G_SOURCE_REMOVE;
      },
      weak,
      [](gpointer data) {
        auto* ref = static_cast<GWeakRef*>(data);
        g_weak_ref_clear(ref);
        delete ref;
      });
}

void create_main_window(Shell& s) {
  const bool dark = lib::system_theme(*s.ctx.state);
  GdkRGBA colour = dark ? GdkRGBA{24 / 255.0, 25 / 255.0, 28 / 255.0, 1}
                        : GdkRGBA{242 / 255.0, 244 / 255.0, 247 / 255.0, 1};
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), kTitle);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  GdkGeometry min{};
  min.min_width = kMinWidth;
  min.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &min, GDK_HINT_MIN_SIZE);
  gtk_widget_set_app_paintable(window, FALSE);
  // The window's own colour, until the page paints.
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = dark ? "window { background-color: rgb(24,25,28); }"
                                : "window { background-color: rgb(242,244,247); }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.web, nullptr));
  webkit_web_view_set_background_color(view, &colour);
  // window.open reaches the new-window decision below (which refuses it and opens the link
  // outside) instead of being dropped unseen by WebKit's pop-up blocker.
  webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view), TRUE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active), nullptr);
  GtkTargetEntry uri_list{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_dest_set(window, GTK_DEST_DEFAULT_ALL, &uri_list, 1, GDK_ACTION_COPY);
  g_signal_connect(window, "drag-data-received", G_CALLBACK(on_drop), nullptr);
  gtk_widget_show(GTK_WIDGET(view));  // the window itself stays hidden
  s.window = window;
  s.view = view;
  webkit_web_view_load_uri(view, "vokra-ui://localhost/index.html");
  delayed_show(window);
}

// Runs window.__vokraEmit(name, payload) in the page. U+2028 and U+2029 are escaped: valid in
// JSON, they end a line in older script parsers.
void emit(Shell& s, std::string_view name, std::string json_payload) {
  if (s.view == nullptr) return;
  std::string script = "window.__vokraEmit && window.__vokraEmit(" + json_string(name) + "," +
                       json_payload + ")";
  for (auto [raw, escaped] : {std::pair<std::string_view, std::string_view>{"\xE2\x80\xA8", "\\u2028"},
                              {"\xE2\x80\xA9", "\\u2029"}}) {
    for (std::size_t at; (at = script.find(raw)) != std::string::npos;) script.replace(at, raw.size(), escaped);
  }
  webkit_web_view_evaluate_javascript(s.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

// Brings "main" to the front. Without the window manager's consent it only flashes.
void raise_window(Shell& s, const std::optional<std::string>& startup_id) {
  GtkWindow* w = GTK_WINDOW(s.window);
  if (startup_id) gtk_window_set_startup_id(w, startup_id->c_str());
  gtk_widget_show(s.window);
  gtk_window_deiconify(w);
  gtk_window_present_with_time(w, GDK_CURRENT_TIME);
  auto* weak = new GWeakRef;
  g_weak_ref_init(weak, s.window);
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 200,
      [](gpointer data) -> gboolean {
        if (GObject* o = static_cast<GObject*>(g_weak_ref_get(static_cast<GWeakRef*>(data)))) {
          const bool front = gtk_window_is_active(GTK_WINDOW(o));
          if (!front) gtk_window_set_urgency_hint(GTK_WINDOW(o), TRUE);
          base::log::get("vokra_app::shell")
              ->info("al frente: Linux {}", front ? "delante" : "sin permiso → parpadeo");
          g_object_unref(o);
        }
        return G_SOURCE_REMOVE;
      },
      weak,
      [](gpointer data) {
        g_weak_ref_clear(static_cast<GWeakRef*>(data));
        delete static_cast<GWeakRef*>(data);
      });
}

void create_main_window(Shell& s);

void show_main_window(Shell& s, const std::optional<std::string>& startup_id = std::nullopt) {
  if (s.window != nullptr) raise_window(s, startup_id);
  else create_main_window(s);
}

// A later start of the program: its "vokra:" link waits for the page, which is told so, and
// the window comes up unless that start asked for the background.
void on_second_instance(Shell& s, const Activation& a) {
  for (std::size_t i = 1; i < a.args.size(); ++i) {
    if (a.args[i].starts_with("vokra:")) {
      s.ctx.state->start_link.with([&](std::optional<std::string>& l) { l = a.args[i]; });
      emit(s, "invite-link", "null");
      break;
    }
  }
  bool background = false;
  for (std::size_t i = 1; i < a.args.size(); ++i) background = background || a.args[i] == "--background";
  if (!background) show_main_window(s, a.activation_token);
}

void register_schemes(Shell& s) {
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
  Shell s{std::move(ctx), std::move(dispatch)};
  g_shell = &s;
  s.loop = g_main_loop_new(nullptr, FALSE);
  register_schemes(s);
  if (instance != nullptr) {
    auto served = instance->serve(g_main_context_default(),
                                  [&s](Activation a) { on_second_instance(s, a); });
    if (!served) base::log::get("vokra_app::shell")->warn("instancia única: {}", served.error().display());
  }
  if (!s.ctx.background) create_main_window(s);
  g_main_loop_run(s.loop);
  // The process is ending: a downloaded and verified update would be installed now, but the
  // installer's start is not there yet.
  if (s.ctx.state->update && update::ready_package(*s.ctx.state->update)) {
    base::log::get("vokra_app::shell")->warn("actualización al salir: sin soporte todavía: instalar");
  }
  if (s.window != nullptr) gtk_widget_destroy(s.window);
  g_object_unref(s.web);
  g_main_loop_unref(s.loop);
  g_shell = nullptr;
  return s.exit_code;
}

}  // namespace shell
