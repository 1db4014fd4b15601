#include "app/lib/tray.h"

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "app/commands/translate.h"
#include "app/config/app_config.h"
#include "app/lib/app_state.h"
#include "app/lib/platform.h"
#include "app/lib/window.h"
#include "base/log.h"
#include "base/sync/blocking.h"
#include "core/client/messaging/channels.h"
#include "core/image/image.h"

namespace lib {
namespace {

using namespace std::chrono_literals;

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr int kIconSize = 128;
constexpr int kBusTimeoutMs = 2000;
constexpr std::chrono::milliseconds kSettingsWait = 300ms;

constexpr const char* kItemXml = R"(<node>
 <interface name='org.kde.StatusNotifierItem'>
  <property name='Category' type='s' access='read'/>
  <property name='Id' type='s' access='read'/>
  <property name='Title' type='s' access='read'/>
  <property name='Status' type='s' access='read'/>
  <property name='IconPixmap' type='a(iiay)' access='read'/>
  <property name='ToolTip' type='(sa(iiay)ss)' access='read'/>
  <property name='ItemIsMenu' type='b' access='read'/>
  <property name='Menu' type='o' access='read'/>
  <method name='Activate'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>
  <method name='SecondaryActivate'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>
  <method name='ContextMenu'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>
  <method name='Scroll'><arg name='delta' type='i' direction='in'/><arg name='orientation' type='s' direction='in'/></method>
  <signal name='NewTitle'/>
  <signal name='NewIcon'/>
  <signal name='NewToolTip'/>
  <signal name='NewStatus'><arg name='status' type='s'/></signal>
 </interface>
</node>)";

auto tray_log() { return base::log::get("vokra_app_lib::tray"); }

// The one icon of the process, kept until it ends.
struct Tray {
  explicit Tray(shell::AppHandle a) : app(std::move(a)) {}
  shell::AppHandle app;
  GDBusConnection* bus = nullptr;
  std::string name;
  std::mutex mu;
  std::string tooltip = kTrayTitle;
};
std::atomic<Tray*> g_tray{nullptr};

std::string text_of(std::string_view lang, std::string_view key, std::string_view fallback) {
  return commands::translate(lang, key).value_or(std::string(fallback));
}

base::Error bus_error(GError* error) {
  std::string message = error != nullptr ? error->message : "?";
  g_clear_error(&error);
  return base::Error(std::move(message));
}

// The bundle's 128-pixel icon, ARGB in network order; a plain square in the product's colour
// should the embedded picture not decode.
GVariant* icon_pixmap() {
  const std::string_view png = config::app_config().icon_128;
  auto picture = image::decode({reinterpret_cast<const std::uint8_t*>(png.data()), png.size()},
                               image::DecodeOptions{.limits = {.max_side = kIconSize, .max_bytes = 1 << 20}});
  std::vector<guint8> argb;
  argb.reserve(kIconSize * kIconSize * 4);
  if (picture && picture->w == kIconSize && picture->h == kIconSize) {
    for (std::size_t i = 0; i + 3 < picture->rgba.size(); i += 4) {
      const auto* px = &picture->rgba[i];
      argb.insert(argb.end(), {px[3], px[0], px[1], px[2]});
    }
  } else {
    for (int i = 0; i < kIconSize * kIconSize; ++i) argb.insert(argb.end(), {0xFF, 0xAE, 0x2C, 0x77});
  }
  GVariantBuilder icons;
  g_variant_builder_init(&icons, G_VARIANT_TYPE("a(iiay)"));
  g_variant_builder_add_value(
      &icons, g_variant_new("(ii@ay)", kIconSize, kIconSize,
                            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1)));
  return g_variant_builder_end(&icons);
}

GVariant* tooltip_value(const std::string& text) {
  return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                       text.c_str(), "");
}

GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                       GError** error, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  const std::string_view p = property;
  if (p == "Category") return g_variant_new_string("Communications");
  if (p == "Id") return g_variant_new_string("vokra");
  if (p == "Title") return g_variant_new_string(kTrayTitle);
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "IconPixmap") return icon_pixmap();
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (p == "Menu") return g_variant_new_object_path(kMenuPath);
  if (p == "ToolTip") {
    std::lock_guard lock(tray->mu);
    return tooltip_value(tray->tooltip);
  }
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "%s", property);
  return nullptr;
}

void call_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                 GDBusMethodInvocation* invocation, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // The host opens the menu itself (ItemIsMenu false, Menu given); only the primary click acts.
  if (std::string_view(method) == "Activate") on_tray_icon(tray->app, TrayIconEvent{});
}

void on_item(DbusmenuMenuitem*, guint, gpointer id) {
  if (Tray* tray = g_tray.load()) on_tray_menu(tray->app, static_cast<const char*>(id));
}

DbusmenuMenuitem* menu_item(const std::string& label, const char* id) {
  DbusmenuMenuitem* item = dbusmenu_menuitem_new();
  dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, label.c_str());
  dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
  g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item), const_cast<char*>(id));
  return item;
}

void export_menu(const std::string& lang) {
  DbusmenuServer* server = dbusmenu_server_new(kMenuPath);
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  for (auto [id, key, fallback] : {std::tuple{"open", "tray_open", "Open Vokra"}, {"quit", "tray_quit", "Quit"}}) {
    DbusmenuMenuitem* item = menu_item(text_of(lang, key, fallback), id);
    dbusmenu_menuitem_child_append(root, item);
    g_object_unref(item);
  }
  dbusmenu_server_set_root(server, root);
  g_object_unref(root);
  // The server and its items stay for the life of the process, as the icon does.
}

base::Result<GVariant*> bus_call(GDBusConnection* bus, const char* dest, const char* path, const char* iface,
                                 const char* method, GVariant* args) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, dest, path, iface, method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusTimeoutMs, nullptr, &error);
  if (reply == nullptr) return base::fail(bus_error(error));
  return reply;
}

// The session has a watcher with a host that shows items.
bool tray_available() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  bool ok = false;
  auto owner = bus_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                        "NameHasOwner", g_variant_new("(s)", kWatcher));
  if (owner) {
    gboolean has = FALSE;
    g_variant_get(*owner, "(b)", &has);
    g_variant_unref(*owner);
    if (has) {
      auto host = bus_call(bus, kWatcher, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"));
      if (host) {
        GVariant* value = nullptr;
        g_variant_get(*host, "(v)", &value);
        ok = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        g_variant_unref(value);
        g_variant_unref(*host);
      }
    }
  }
  g_object_unref(bus);
  return ok;
}

}  // namespace

base::Result<void> build_tray(const shell::AppHandle& app) {
  std::string lang = "en";
  if (auto state = app.state()) lang = state->settings.with([](commands::AppSettings& s) { return interface_language(s); });

  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) return base::fail(bus_error(error));
  auto tray = std::make_unique<Tray>(app);
  tray->bus = bus;
  tray->name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";

  static const GDBusInterfaceVTable vtable{call_method, get_property, nullptr, {}};
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, &error);
  if (node == nullptr) {
    g_object_unref(bus);
    return base::fail(bus_error(error));
  }
  const guint registered = g_dbus_connection_register_object(bus, kItemPath, node->interfaces[0], &vtable,
                                                             tray.get(), nullptr, &error);
  g_dbus_node_info_unref(node);
  if (registered == 0) {
    g_object_unref(bus);
    return base::fail(bus_error(error));
  }
  // On any failure below the object must not outlive the record it answers from.
  auto undo = [&](base::Error e) -> base::Result<void> {
    g_dbus_connection_unregister_object(bus, registered);
    g_object_unref(bus);
    return base::fail(std::move(e));
  };
  export_menu(lang);

  auto owned = bus_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                        "RequestName", g_variant_new("(su)", tray->name.c_str(), 4u /* do not queue */));
  if (!owned) return undo(std::move(owned).error());
  guint32 reply = 0;
  g_variant_get(*owned, "(u)", &reply);
  g_variant_unref(*owned);
  if (reply != 1 /* primary owner */) return undo(base::Error("nombre ocupado: " + tray->name));

  auto listed = bus_call(bus, kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", tray->name.c_str()));
  if (!listed) return undo(std::move(listed).error());
  g_variant_unref(*listed);
  g_tray = tray.release();
  return {};
}

bool tray_exists() { return g_tray.load() != nullptr; }

void on_tray_menu(const shell::AppHandle& app, std::string_view id) {
  if (id == "open") show_main_window(app);
  else if (id == "quit") app.exit(0);
}

void on_tray_icon(const shell::AppHandle& app, const TrayIconEvent& event) {
  if (event.kind == TrayIconEvent::Kind::click && event.button == TrayIconEvent::Button::left && event.released) {
    show_main_window(app);
  }
}

void set_tray_text(const std::string& text) {
  Tray* tray = g_tray.load();
  if (tray == nullptr) return;
  {
    std::lock_guard lock(tray->mu);
    tray->tooltip = text;
  }
  g_dbus_connection_emit_signal(tray->bus, nullptr, kItemPath, kItemInterface, "NewToolTip", nullptr, nullptr);
}

void set_tray_tooltip(const shell::AppHandle& app, std::string text) {
  app.run_on_main([text = std::move(text)] { set_tray_text(text); });
}

std::string tray_tooltip() {
  Tray* tray = g_tray.load();
  if (tray == nullptr) return "";
  std::lock_guard lock(tray->mu);
  return tray->tooltip;
}

std::string unread_tooltip(std::uint32_t count, std::string_view lang) {
  if (count == 0) return kTrayTitle;
  std::string text = text_of(lang, "tray_unread", "%1$d unread");
  constexpr std::string_view kCount = "%1$d";
  if (auto at = text.find(kCount); at != std::string::npos) text.replace(at, kCount.size(), std::to_string(count));
  return std::string(kTrayTitle) + " — " + text;
}

std::uint32_t count_unread(AppState& state) {
  std::uint32_t total = 0;
  for (const auto& [id, c] : spaces::clients(*state.spaces)) {
    auto sums = client::channel_summaries(*c);
    if (!sums) continue;
    for (const auto& s : *sums) {
      if (!s.muted) total += s.unread;
    }
  }
  return total;
}

void update_tray_unread_now(AppState& state) {
  const std::uint32_t count = count_unread(state);
  auto app = state.app.get();
  if (!app || !tray_exists()) return;
  auto lang = state.settings.try_with_for(kSettingsWait, [](commands::AppSettings& s) { return interface_language(s); });
  if (!lang) {
    tray_log()->warn("bandeja: ajustes ocupados; no se cambia el texto");
    return;
  }
  set_tray_tooltip(*app, unread_tooltip(count, *lang));
}

void update_tray_unread(const std::shared_ptr<AppState>& state) {
  // One recompute at a time, in call order: an older count can never land after a newer one.
  static auto strand = boost::asio::make_strand(base::sync::blocking_pool());
  static std::atomic<bool> queued{false};
  // Read first: a burst of forwarders then shares the flag's cache line instead of fighting
  // over it.
  if (queued.load(std::memory_order_acquire) || queued.exchange(true)) return;
  boost::asio::post(strand, [state] {
    queued = false;
    update_tray_unread_now(*state);
  });
}

}  // namespace lib

namespace tray_guard {

bool create_tray(const shell::AppHandle& app) {
  auto log = lib::tray_log();
  static const bool available = lib::tray_available();
  if (!available) {
    log->warn("sin icono en la bandeja: {}", lib::kErrNoWatcher);
    return false;
  }
  try {
    auto built = lib::build_tray(app);
    if (built) return true;
    log->warn("sin icono en la bandeja: {}", built.error().display());
  } catch (const std::exception& e) {
    log->warn("sin icono en la bandeja (pánico atrapado): {}", e.what());
  } catch (...) {
    log->warn("sin icono en la bandeja (pánico atrapado): ?");
  }
  return false;
}

}  // namespace tray_guard
