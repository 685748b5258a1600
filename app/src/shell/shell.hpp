// The desktop shell of `app` on GTK 3 and WebKitGTK: the application handle that commands
// receive (windows by label, events, dialogs, launch at login, registered state), and the
// builder that start-up fills with plugins and handlers before the event loop runs.
//
// Everything here runs on the window thread (the process's first thread) unless a function
// says otherwise.
#pragma once
#include <any>
#include <map>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <variant>
#include <vector>

#include "shell/assets.hpp"
#include "shell/autostart.hpp"
#include "shell/bridge.hpp"
#include "shell/dialog.hpp"

typedef struct _GInputStream GInputStream;

namespace qfh::shell {

// The whole body of a request of the page; a failed read is an error with the stream's text
// ("cannot read the request body: ..."), and nothing read before it is kept.
std::expected<base::Bytes, std::string> read_request_body(GInputStream* in);

// A point in logical pixels (GTK's units: physical pixels divided by the monitor's scale).
struct WindowPoint {
  int x = 0;
  int y = 0;
  bool operator==(const WindowPoint&) const = default;
};

struct WindowConfig {
  std::string label;
  std::string url;  // a page of the application's origin, such as "index.html"
  std::string title;
  int width = 800;  // inner size, logical
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool visible = true;
  std::optional<WindowPoint> position;  // none: where the system puts it
  bool decorated = true;
  bool resizable = true;
  bool closable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focused = true;  // takes the focus (window and web view) when it is first shown
};

// A monitor: its geometry in physical pixels and its scale factor.
struct MonitorGeometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int scale = 1;
  bool operator==(const MonitorGeometry&) const = default;
};

// Critical: urgent until the window gets the focus; informational: urgent for a few seconds.
enum class AttentionKind { Critical, Informational };

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;  // created when the loop starts, in this order
};

// The shell's configuration and its assets, built once before the application.
struct Context {
  AppConfig config;
  AssetTable assets;
};

// PageEnded: the window's web process ended (crashed, out of memory, killed).
enum class WindowEventKind { CloseRequested, FilesDropped, PageEnded };

struct WindowEvent {
  WindowEventKind kind;
  std::vector<std::string> paths;  // FilesDropped: the dropped paths, in the order given
  bool prevent_close = false;      // CloseRequested: set to keep the window
  // PageEnded: the page is loading again; events pushed to the window meanwhile reach the
  // new page once it has loaded and calls a command. False when the page ended too often and
  // was given up.
  bool reloaded = false;
};

class Shell;
using SetupFn = std::function<void(Shell&)>;
using WindowEventFn = std::function<void(Shell&, const std::string& label, WindowEvent&)>;
using SecondInstanceFn =
    std::function<void(Shell&, std::vector<std::string> args, std::string cwd)>;
using MenuEventFn = std::function<void(Shell&, const std::string& item_id)>;

struct TrayItem {
  std::string id;
  std::string text;
};

class Shell {
 public:
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  const AppConfig& config() const;
  const std::vector<std::string>& args() const;  // the program's arguments, without argv[0]
  Bridge& bridge();

  // Windows by label.
  bool has_window(const std::string& label) const;
  std::expected<void, std::string> create_window(const WindowConfig& config);
  // Each returns false when the window is missing (or, for unminimize/focus, not shown).
  bool show_window(const std::string& label);
  bool hide_window(const std::string& label);
  bool unminimize_window(const std::string& label);
  bool focus_window(const std::string& label);
  bool close_window(const std::string& label);  // closes without a close request
  bool window_visible(const std::string& label) const;
  // Inner size and position in logical pixels; a window that is not resizable takes the new
  // size too. False when the window is missing.
  bool set_inner_size(const std::string& label, int width, int height);
  bool set_position(const std::string& label, WindowPoint position);
  bool request_attention(const std::string& label, AttentionKind kind);
  // The primary monitor (the first one when none is marked primary), and the monitor that
  // holds most of a window; none when there is no such monitor or window.
  std::optional<MonitorGeometry> primary_monitor() const;
  std::optional<MonitorGeometry> monitor_of(const std::string& label) const;

  // Pushes an event to every window, or only to `label`; safe from any thread.
  void emit(std::string name, Json payload, std::optional<std::string> label = std::nullopt) {
    bridge().emit(std::move(name), std::move(payload), std::move(label));
  }
  bool emit_to(std::string label, std::string name, Json payload) {
    return bridge().emit_to(std::move(label), std::move(name), std::move(payload));
  }

  // The tray icon; fails with the reason when there is no tray host.
  std::expected<void, std::string> create_tray(const std::string& tooltip,
                                               std::vector<TrayItem> items, MenuEventFn on_menu);
  bool has_tray() const;

  // Plugins; null when not registered.
  Autostart* autostart();
  Dialogs* dialogs();

  // State registered for the commands (one value per type).
  template <class T>
  void manage(std::shared_ptr<T> value) {
    states_[typeid(T)] = std::move(value);
  }
  template <class T>
  std::shared_ptr<T> state() const {
    auto it = states_.find(typeid(T));
    if (it == states_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

  // Ends the event loop; run() then returns `code`. Safe from any thread.
  void request_exit(int code);
  // Runs the loop: creates the configured windows, runs the set-up step once, then
  // dispatches until an exit is requested. Returns the exit code.
  int run();

  struct Impl;

 private:
  friend class ShellBuilder;
  Shell();
  std::unique_ptr<Impl> impl_;
  std::map<std::type_index, std::any> states_;
};

// Another instance was running and took over this launch; the process exits with 0.
struct HandedOver {};

class ShellBuilder {
 public:
  ShellBuilder();
  ~ShellBuilder();
  ShellBuilder& single_instance(SecondInstanceFn on_second_instance);
  ShellBuilder& autostart(std::vector<std::string> launch_args);
  ShellBuilder& dialog();
  ShellBuilder& invoke_handler(InvokeHandler handler);
  ShellBuilder& setup(SetupFn setup);
  ShellBuilder& on_window_event(WindowEventFn handler);

  // Initialises GTK and WebKit and, with the single-instance plugin, hands over to a running
  // instance (std::variant's HandedOver). The error is the reason building failed.
  std::expected<std::variant<std::unique_ptr<Shell>, HandedOver>, std::string> build(
      Context context, int argc, char** argv);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace qfh::shell
