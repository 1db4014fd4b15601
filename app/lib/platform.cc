/*
 * Linux platform helpers: the data folder, the device name, the executable's path, the interface
 * language, and the dark-theme preference. The private temporary folder is created with mode 0700
 * and then checked with lstat, so it is accepted only when it is a real directory owned by this
 * user with no group or other permissions. The language comes from the settings or from the locale
 * variables, mapped onto the fixed list of supported codes. The theme follows an explicit setting.
 * Otherwise it asks the desktop portal over the session bus within a deadline, then falls back to
 * the gsettings tool.
 */
#include "app/lib/platform.h"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "app/lib/app_state.h"
#include "app/lib/child.h"
#include "base/fs.h"
#include "base/json/reader.h"

namespace lib {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The only codes language_for_locale returns; anything it cannot map ends as "en".
constexpr std::array<std::string_view, 21> kLanguages = {
    "en", "es-ES", "es-MX", "fr", "de", "it", "pt-BR", "pt-PT", "da", "nb", "sv",
    "pl", "ro", "ru", "tr", "hi", "ja", "ko", "vi", "zh-CN", "zh-TW"};

bool is_language(std::string_view code) {
  for (auto l : kLanguages) {
    if (l == code) return true;
  }
  return false;
}

// An empty variable is treated the same as an unset one.
const char* env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// A user name that can stand as one component of a path.
bool usable_user_name(std::string_view name) {
  // The name becomes part of one path component, so empty names, ".", "..", names containing a
  // slash, and invalid UTF-8 are all refused.
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && json::is_valid_utf8(name);
}

std::string user_name() {
  // USER is tried before USERNAME; if neither is usable, a fixed name is used.
  for (const char* var : {"USER", "USERNAME"}) {
    if (const char* v = std::getenv(var); v != nullptr && usable_user_name(v)) return v;
  }
  return "vokra";
}

stdfs::path temp_dir_path() {
  // A relative XDG_RUNTIME_DIR is ignored. Without it, the folder goes under TMPDIR or /tmp and
  // carries the user's name, e.g. "/tmp/vokra-abrir-<user>".
  if (const char* run = env_nonempty("XDG_RUNTIME_DIR"); run && stdfs::path(run).is_absolute()) {
    return stdfs::path(run) / "vokra-abrir";
  }
  const char* tmp = env_nonempty("TMPDIR");
  return stdfs::path(tmp ? tmp : "/tmp") / ("vokra-abrir-" + user_name());
}

base::Error unsafe(const stdfs::path& path) {
  return base::Error(std::string(kErrUnsafeTempDir) + path.string(), base::ErrorKind::io);
}

// ---- theme

// Runs `ctx` until `*done` or the deadline; past the deadline cancels and waits for the
// cancelled operation to report, which GIO does at once.
void iterate_until(GMainContext* ctx, const bool* done, GCancellable* cancel,
                   Clock::time_point deadline) {
  // Polls the context without blocking and sleeps 1 ms between passes. Once the deadline has
  // passed, the cancellable is cancelled again on every pass until the callback sets done.
  while (!*done) {
    if (Clock::now() >= deadline) g_cancellable_cancel(cancel);
    g_main_context_iteration(ctx, FALSE);
    if (!*done) g_usleep(1000);
  }
}

// Filled in by keep_result. Once done is set, the caller owns one reference to result and must
// unref it.
struct AsyncResult {
  bool done = false;
  GAsyncResult* result = nullptr;
};

void keep_result(GObject*, GAsyncResult* res, gpointer data) {
  auto* r = static_cast<AsyncResult*>(data);
  // A reference of its own, so the result outlives the callback and can be finished after
  // iterate_until returns.
  r->result = G_ASYNC_RESULT(g_object_ref(res));
  r->done = true;
}

// The session bus address, without starting a bus: GLib would otherwise try to autolaunch one.
std::optional<std::string> session_bus_address() {
  // The explicit address is tried first. Otherwise $XDG_RUNTIME_DIR/bus is used, but only when it
  // is a socket.
  if (const char* a = env_nonempty("DBUS_SESSION_BUS_ADDRESS")) return std::string(a);
  if (const char* run = env_nonempty("XDG_RUNTIME_DIR")) {
    const std::string path = std::string(run) + "/bus";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + path;
  }
  return std::nullopt;
}

// The uint32 inside a variant, however deep (the portal's older Read wraps it twice).
std::optional<guint32> inner_u32(GVariant* v) {
  // Each level's reference is dropped as the next one is taken, so exactly one reference is live
  // at any time and none is left at the end. A non-uint32 innermost value yields nothing.
  GVariant* cur = g_variant_ref(v);
  while (g_variant_is_of_type(cur, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(cur);
    g_variant_unref(cur);
    cur = inner;
  }
  std::optional<guint32> out;
  if (g_variant_is_of_type(cur, G_VARIANT_TYPE_UINT32)) out = g_variant_get_uint32(cur);
  g_variant_unref(cur);
  return out;
}

// The desktop portal's colour scheme (1 prefers dark), or nothing when it does not answer.
std::optional<bool> portal_prefers_dark(Clock::time_point deadline) {
  auto address = session_bus_address();
  if (!address) return std::nullopt;
  // A private context made thread-default, so GIO delivers the async callbacks here and
  // iterate_until can drive them without the application's main loop. It is popped and released
  // before returning.
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  // One cancellable serves both the connect and the call, so a deadline that passes during the
  // connection also stops what follows.
  GCancellable* cancel = g_cancellable_new();
  std::optional<bool> answer;

  AsyncResult opened;
  g_dbus_connection_new_for_address(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel, keep_result, &opened);
  iterate_until(ctx, &opened.done, cancel, deadline);
  GDBusConnection* conn = g_dbus_connection_new_for_address_finish(opened.result, nullptr);
  g_object_unref(opened.result);

  if (conn != nullptr) {
    // The remaining time becomes the call's own timeout, kept at least 1 ms: with the deadline
    // already 5 ms gone, left is -5 and the timeout becomes 1.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    AsyncResult called;
    g_dbus_connection_call(conn, "org.freedesktop.portal.Desktop",
                           "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                           "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
                           static_cast<int>(std::max<std::int64_t>(left.count(), 1)), cancel,
                           keep_result, &called);
    iterate_until(ctx, &called.done, cancel, deadline);
    if (GVariant* reply = g_dbus_connection_call_finish(conn, called.result, nullptr)) {
      GVariant* value = g_variant_get_child_value(reply, 0);
      // A scheme of 1 gives true and any other uint32 gives false. A reply without a uint32 leaves
      // no answer, which sends the caller on to gsettings.
      if (auto scheme = inner_u32(value)) answer = *scheme == 1;
      g_variant_unref(value);
      g_variant_unref(reply);
    }
    g_object_unref(called.result);
    // Each query opens and closes its own connection.
    g_dbus_connection_close(conn, nullptr, nullptr, nullptr);
    g_object_unref(conn);
  }
  g_object_unref(cancel);
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  return answer;
}

bool gsettings_prefers_dark() {
  auto run = run_tool({"gsettings", "get", "org.gnome.desktop.interface", "color-scheme"},
                      kThemeQueryLimit);
  // True only when the tool ran, finished within the limit, and printed "prefer-dark".
  return run && !run->timed_out && run->out.find("prefer-dark") != std::string::npos;
}

}  // namespace

stdfs::path data_dir() {
  // VOKRA_DATA, when set, takes precedence over the platform's default folder.
  if (const char* v = std::getenv("VOKRA_DATA")) return stdfs::path(v);
  return base::fs::default_data_dir();
}

std::string device_name() {
  char name[HOST_NAME_MAX + 1] = {};
  // The buffer is zero-filled and gethostname gets one byte less than its size, so a truncated
  // name still ends in NUL. An error or an empty name gives "Linux".
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "Linux";
  return name;
}

base::Result<stdfs::path> open_temp_dir() { return open_private_dir(temp_dir_path()); }

base::Result<stdfs::path> open_private_dir(const stdfs::path& path) {
  std::error_code ec;
  if (const stdfs::path parent = path.parent_path(); !parent.empty()) {
    // Errors here are ignored; if a parent is missing, the mkdir below fails and reports it.
    stdfs::create_directories(parent, ec);
  }
  // An existing entry is accepted at this point, so the checks below must decide whether it can be
  // used.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::fail(base::Error::io("crear carpeta " + path.string(), errno));
  }
  // Whatever is there now must be ours alone: in a shared temporary folder another user could
  // have made it first, or left a link, to read what is put here.
  struct stat st {};
  // lstat does not follow a symlink, so a link fails the directory test. Mode bits are checked
  // against 077: 0755 leaves 055 and is refused, while 0700 leaves 0 and passes.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 077) != 0) {
    return base::fail(unsafe(path));
  }
  return path;
}

std::string interface_language(const commands::AppSettings& s) {
  // An empty setting means the interface follows the system's locale.
  return s.language.empty() ? system_language() : s.language;
}

std::string language_for_locale(std::string_view locale) {
  // Strips the encoding and turns '_' into '-', e.g. "es_AR.UTF-8" becomes "es-AR".
  std::string code(locale.substr(0, locale.find('.')));
  for (char& c : code) {
    if (c == '_') c = '-';
  }
  if (is_language(code)) return code;
  // The primary part runs up to the first '-': "es-AR" gives "es", which is not MX, so the result
  // is "es-ES".
  const std::string_view primary = std::string_view(code).substr(0, code.find('-'));
  const auto ends_with = [&](std::string_view tail) {
    return code.size() >= tail.size() && code.compare(code.size() - tail.size(), tail.size(), tail) == 0;
  };
  if (primary == "es") return ends_with("MX") ? "es-MX" : "es-ES";
  if (primary == "pt") return ends_with("BR") ? "pt-BR" : "pt-PT";
  if (primary == "zh") {
    // "zh_HK" and "zh_TW" map to the traditional "zh-TW"; every other Chinese locale maps to
    // "zh-CN".
    const bool traditional = code.find("TW") != std::string::npos || code.find("HK") != std::string::npos;
    return traditional ? "zh-TW" : "zh-CN";
  }
  // Norwegian "no" and "nn" both map to "nb", the one Norwegian code on the list.
  if (primary == "no" || primary == "nn") return "nb";
  if (is_language(primary)) return std::string(primary);
  return "en";
}

std::string system_language() { return system_language(commands::process_env()); }

std::string system_language(const commands::Env& env) {
  // The first non-empty variable in the order LC_ALL, LC_MESSAGES, LANG wins. With none set, the
  // empty locale maps to "en".
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto v = env.get(var); v && !v->empty()) return language_for_locale(*v);
  }
  return language_for_locale("");
}

bool system_theme_for(std::string_view theme) {
  // An explicit "light" or "dark" answers without asking the desktop; any other value queries it.
  if (theme == "light") return false;
  if (theme == "dark") return true;
  // The deadline bounds only the portal query. The gsettings fallback has its own limit, so at
  // worst the two limits add up.
  const auto deadline = Clock::now() + kThemeQueryLimit;
  if (auto portal = portal_prefers_dark(deadline)) return *portal;
  return gsettings_prefers_dark();
}

bool system_theme(AppState& state) {
  // Copied out so that a slow desktop never holds up the settings' other users.
  const std::string theme = state.settings.with([](const commands::AppSettings& s) { return s.theme; });
  return system_theme_for(theme);
}

base::Result<stdfs::path> exe_path() {
  // Inside an AppImage, the image file is the executable to report, provided the variable holds an
  // absolute path.
  if (const char* image = env_nonempty("APPIMAGE"); image && stdfs::path(image).is_absolute()) {
    return stdfs::path(image);
  }
  std::error_code ec;
  // Otherwise, the path comes from the target of the /proc/self/exe link. Failure reports the
  // error code from reading the link.
  stdfs::path self = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) {
    return base::fail(base::Error::wrap(std::string(kErrNoExePath),
                                        base::Error::io("leer /proc/self/exe", ec.value())));
  }
  return self;
}

}  // namespace lib
