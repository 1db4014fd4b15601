/*
 * Hands local paths to the desktop through GIO. open_path launches the default handler for the
 * path's file URI. reveal asks the session bus's file manager service to show the path, and falls
 * back to opening the parent folder when the bus or the call fails.
 */
#include "app/shell/opener.h"

#include <gio/gio.h>

#include <memory>
#include <string>

#include "base/log.h"

namespace shell {
namespace {

constexpr int kFileManagerTimeoutMs = 5000;

// GIO builds the URI with escaping, so a space becomes %20.
std::string file_uri(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  std::string out = uri;
  g_free(uri);
  g_object_unref(file);
  return out;
}

// Frees the GError it takes; a null one gives "sin motivo".
base::Error take(GError* error) {
  base::Error e(error ? error->message : "sin motivo");
  if (error) g_error_free(error);
  return e;
}

}  // namespace

base::Result<void> open_path(const std::filesystem::path& path) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(file_uri(path).c_str(), nullptr, &error)) return {};
  return base::fail(take(error));
}

base::Result<void> reveal(const std::filesystem::path& path) {
  GError* error = nullptr;
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
    const std::string uri = file_uri(path);
    const char* uris[] = {uri.c_str(), nullptr};
    GVariant* answer = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kFileManagerTimeoutMs, nullptr, &error);
    g_object_unref(bus);
    if (answer != nullptr) {
      g_variant_unref(answer);
      return {};
    }
  }
  base::log::get("vokra_app::shell::opener")
      ->info("gestor de archivos: {}; se abre la carpeta", error ? error->message : "sin bus");
  if (error) g_error_free(error);
  // Any earlier GError was freed above, so the result is only that of opening the folder.
  return open_path(path.parent_path());
}

}  // namespace shell
