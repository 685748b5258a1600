#include "shell/tray.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace qfh::shell {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// Asks the session bus whether a status notifier host is there to show the icon; answers the
// bus connection, which the tray keeps. Dropped here, the shared connection could close just as
// the indicator asked for it, and the indicator then stayed without one and without a word.
std::expected<GDBusConnection*, std::string> tray_host_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string text =
        std::string("cannot reach the session bus: ") + (error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return std::unexpected(text);
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
  if (!reply) {
    g_object_unref(bus);
    if (error) g_error_free(error);
    return std::unexpected(std::string("no status notifier host is running"));
  }
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  bool registered =
      inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(inner);
  if (inner) g_variant_unref(inner);
  g_variant_unref(reply);
  if (!registered) {
    g_object_unref(bus);
    return std::unexpected(std::string("no status notifier host is running"));
  }
  return bus;
}

}  // namespace

struct Tray::Impl {
  GDBusConnection* bus = nullptr;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  Chosen chosen;
  std::vector<std::string> ids;  // kept alive for the item callbacks
};

std::expected<std::unique_ptr<Tray>, std::string> Tray::create(
    const std::string& id, const std::string& tooltip, const std::string& icon_folder,
    const std::string& icon_name, const std::vector<Item>& items, Chosen chosen) {
  auto present = tray_host_present();
  if (!present) return std::unexpected(present.error());
  std::unique_ptr<Tray> tray(new Tray());
  tray->impl_ = std::make_unique<Impl>();
  auto& impl = *tray->impl_;
  impl.bus = *present;
  impl.chosen = std::move(chosen);
  impl.ids.reserve(items.size());
  impl.menu = gtk_menu_new();
  g_object_ref_sink(impl.menu);
  for (const auto& item : items) {
    impl.ids.push_back(item.id);
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    g_object_set_data(G_OBJECT(entry), "qfh-impl", &impl);
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                       auto* impl = static_cast<Impl*>(g_object_get_data(G_OBJECT(mi), "qfh-impl"));
                       auto* item_id = static_cast<std::string*>(data);
                       if (impl && impl->chosen) impl->chosen(*item_id);
                     }),
                     &impl.ids.back());
    gtk_menu_shell_append(GTK_MENU_SHELL(impl.menu), entry);
    gtk_widget_show(entry);
  }
  impl.indicator =
      app_indicator_new_with_path(id.c_str(), icon_name.c_str(),
                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_folder.c_str());
  if (!impl.indicator) return std::unexpected(std::string("the indicator could not be created"));
  app_indicator_set_title(impl.indicator, tooltip.c_str());
  app_indicator_set_menu(impl.indicator, GTK_MENU(impl.menu));
  app_indicator_set_status(impl.indicator, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

Tray::~Tray() {
  if (!impl_) return;
  if (impl_->indicator) g_object_unref(impl_->indicator);
  if (impl_->menu) g_object_unref(impl_->menu);
  if (impl_->bus) g_object_unref(impl_->bus);
}

}  // namespace qfh::shell
