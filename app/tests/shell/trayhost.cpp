// A stand-in tray host for the system test: it owns the status notifier watcher on the
// (private) session bus, records the item that registers, and on commands from its standard
// input reads the item's title and menu and clicks menu entries, as a desktop's tray would.
// Lines out: "ready", "item <bus name> <path>", "title <text>", "menu <a>|<b>", "clicked <text>",
// "error <text>".
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <gio/gio.h>

namespace {

const char* kXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

GDBusConnection* g_bus = nullptr;
std::string g_item_name, g_item_path;

void say(const std::string& line) { std::cout << line << std::endl; }

GVariant* get_property(const std::string& iface, const std::string& prop) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(
      g_bus, g_item_name.c_str(), g_item_path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", iface.c_str(), prop.c_str()), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (!r) {
    say(std::string("error ") + err->message);
    g_error_free(err);
    return nullptr;
  }
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  g_variant_unref(r);
  return v;
}

// The object path of the item's menu, as the item names it ("" when it cannot be read).
std::string menu_path() {
  GVariant* path = get_property("org.kde.StatusNotifierItem", "Menu");
  if (!path) return {};
  std::string out = g_variant_get_string(path, nullptr);
  g_variant_unref(path);
  return out;
}

// Whether the item's program is still on the bus.
bool item_on_bus() {
  GVariant* r = g_dbus_connection_call_sync(
      g_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", g_item_name.c_str()), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!r) return false;
  gboolean owned = FALSE;
  g_variant_get(r, "(b)", &owned);
  g_variant_unref(r);
  return owned;
}

// The menu's top-level entries: (id, label).
std::vector<std::pair<int, std::string>> menu_entries() {
  std::vector<std::pair<int, std::string>> out;
  const std::string menu_path = ::menu_path();
  if (menu_path.empty()) return out;
  GError* err = nullptr;
  const gchar* none[] = {nullptr};
  GVariant* r = g_dbus_connection_call_sync(
      g_bus, g_item_name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii^as)", 0, -1, none), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (!r) {
    say(std::string("error ") + err->message);
    g_error_free(err);
    return out;
  }
  guint revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(r, "(u@(ia{sv}av))", &revision, &layout);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* sub = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &id, &props, &sub);
    const gchar* label = nullptr;
    if (g_variant_lookup(props, "label", "&s", &label) && label) out.emplace_back(id, label);
    g_variant_unref(props);
    g_variant_unref(sub);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(r);
  return out;
}

void command(const std::string& line) {
  if (g_item_name.empty()) {
    say("error no item registered");
    return;
  }
  if (line == "title") {
    GVariant* v = get_property("org.kde.StatusNotifierItem", "Title");
    if (v) {
      say(std::string("title ") + g_variant_get_string(v, nullptr));
      g_variant_unref(v);
    }
  } else if (line == "menu") {
    std::string labels;
    for (auto& [id, label] : menu_entries()) labels += (labels.empty() ? "" : "|") + label;
    say("menu " + labels);
  } else if (line.rfind("click ", 0) == 0) {
    std::string want = line.substr(6);
    const std::string path = menu_path();
    for (auto& [id, label] : menu_entries()) {
      if (label != want) continue;
      GError* err = nullptr;
      GVariant* r = g_dbus_connection_call_sync(
          g_bus, g_item_name.c_str(), path.c_str(), "com.canonical.dbusmenu", "Event",
          g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
      if (r) {
        g_variant_unref(r);
      } else {
        // An entry that ends the program (Quit) may end it before its answer goes out; a
        // desktop's tray does not wait for that answer either. Any other failure is one.
        const std::string why = err->message;
        g_error_free(err);
        if (item_on_bus()) {
          say("error the click was not taken: " + why);
          return;
        }
      }
      say("clicked " + want);
      return;
    }
    say("error no entry " + want);
  } else {
    say("error unknown command " + line);
  }
}

void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* inv, gpointer) {
  if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    g_item_name = sender;
    g_item_path = (service && service[0] == '/') ? service : "/StatusNotifierItem";
    say("item " + g_item_name + " " + g_item_path);
  }
  g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop,
                 GError**, gpointer) {
  if (std::strcmp(prop, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (std::strcmp(prop, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  const gchar* items[] = {g_item_name.c_str(), nullptr};
  return g_variant_new_strv(g_item_name.empty() ? nullptr : items, g_item_name.empty() ? 0 : 1);
}

gboolean on_stdin(GIOChannel* ch, GIOCondition cond, gpointer loop) {
  gchar* line = nullptr;
  gsize len = 0;
  if ((cond & G_IO_IN) &&
      g_io_channel_read_line(ch, &line, &len, nullptr, nullptr) == G_IO_STATUS_NORMAL) {
    std::string s(line);
    g_free(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    if (!s.empty()) command(s);
    return TRUE;
  }
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return FALSE;
}

}  // namespace

int main() {
  GError* err = nullptr;
  g_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!g_bus) {
    say(std::string("error ") + err->message);
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
  static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {nullptr}};
  g_dbus_connection_register_object(g_bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable,
                                    nullptr, nullptr, nullptr);
  GVariant* r = g_dbus_connection_call_sync(
      g_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (!r) {
    say(std::string("error ") + err->message);
    return 1;
  }
  g_variant_unref(r);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, loop);
  say("ready");
  g_main_loop_run(loop);
  return 0;
}
