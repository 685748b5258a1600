// The application as the command bodies and the session code see it: events to the windows,
// windows by label, file dialogs, launch at login and the registered state. The shell
// implements it (commands/commands.hpp: shell_app_handle); tests give their own.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qfh/base/json.hpp"
#include "qfh/base/runtime.hpp"
#include "shell/bridge.hpp"
#include "shell/dialog.hpp"

namespace qfh::app {

struct AppState;
using Json = qfh::base::Json;

// A save-file dialog: its title and the proposed file name.
struct SaveDialogRequest {
  std::string title;
  std::string file_name;
  std::string filter_name;  // empty: no file-type list
  std::string filter_extension;
  // The folder the dialog opens in; none: wherever the dialog starts by itself.
  std::optional<std::string> start_folder;
};
// The chosen local path, none when the user cancelled, or the shell's error text.
using SaveDialogAnswer = std::expected<std::optional<std::string>, std::string>;

// An open-file dialog: its title, its file-type list and the folder it starts in (none:
// wherever the dialog starts by itself).
struct OpenDialogRequest {
  std::string title;
  std::vector<shell::FileFilter> filters;
  std::optional<std::string> start_folder;
};
// The chosen local path, none when the user cancelled, or the shell's error text.
using OpenDialogAnswer = std::expected<std::optional<std::string>, std::string>;

// A folder dialog's answer: the chosen local folder, none when the user cancelled, or the
// shell's error text.
using FolderDialogAnswer = std::expected<std::optional<std::string>, std::string>;

// A multiple-file picker's answer: the chosen local paths, none when the user cancelled, or
// the shell's error text.
using FilesDialogAnswer = std::expected<std::optional<std::vector<std::string>>, std::string>;

// ---- windows other than `main` ----

// Logical pixels (physical ones divided by the monitor's scale).
struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};

// A window the back-end creates: every window shows "index.html", which picks its view by
// the label. Sizes and the position are logical.
struct WindowSpec {
  std::string label;
  std::string title;
  std::string url = "index.html";
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<LogicalPosition> position;  // none: where the system puts it
  bool decorations = true;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool closable = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focused = true;  // the window (and its web view) takes the focus when created
  bool operator==(const WindowSpec&) const = default;
};

// A monitor in physical pixels, with its scale factor.
struct MonitorInfo {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1;
  bool operator==(const MonitorInfo&) const = default;
};

// Critical: the taskbar button flashes until the window comes forward; informational: a few
// times.
enum class Attention { Critical, Informational };

// Window operations by label, valid only inside AppHandle::with_windows (window thread).
// Each answers false (or none) when the window is missing or the step failed.
class WindowOps {
 public:
  virtual ~WindowOps() = default;
  virtual bool has(const std::string& label) = 0;
  virtual std::expected<void, std::string> create(const WindowSpec& spec) = 0;
  virtual bool close(const std::string& label) = 0;
  virtual bool show(const std::string& label) = 0;
  virtual bool unminimize(const std::string& label) = 0;
  virtual bool focus(const std::string& label) = 0;
  virtual bool request_attention(const std::string& label, Attention kind) = 0;
  virtual bool set_inner_size(const std::string& label, double width, double height) = 0;
  virtual bool set_position(const std::string& label, LogicalPosition position) = 0;
  virtual std::optional<MonitorInfo> primary_monitor() = 0;
  virtual std::optional<MonitorInfo> monitor_of(const std::string& label) = 0;
};

// What a command asks of the application (the calling window's handle): the version of the
// configuration, events, the launch-at-login plugin, window `main` and the registered state.
// The shell implements it (shell_app_handle); tests give their own.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual std::string version() const = 0;
  // To every window; a failed emit is not reported.
  virtual void emit(const std::string& event, const Json& payload) = 0;
  // To the windows labelled `label` only; true when a window with that label was attached
  // to take it. A handle without windows delivers nothing.
  virtual bool emit_to(const std::string& label, const std::string& event, const Json& payload) {
    (void)label;
    (void)event;
    (void)payload;
    return false;
  }
  virtual std::expected<void, std::string> autostart_enable() = 0;
  virtual std::expected<void, std::string> autostart_disable() = 0;
  virtual std::expected<bool, std::string> autostart_enabled() = 0;
  // Shows, un-minimises and focuses window `main`, each step's failure ignored.
  virtual void show_main_window() = 0;
  // Null until the set-up step has registered it.
  virtual std::shared_ptr<AppState> state() = 0;
  // Shows the save dialog (callable from any thread). `done` runs once with the answer; a
  // dialog that ends without one drops `done` uncalled.
  // The front-end binary channel that a command argument names, for the calling window.
  virtual std::expected<std::shared_ptr<shell::Channel>, std::string> channel(
      const std::string& window, const Json& argument) {
    (void)window;
    (void)argument;
    return std::unexpected(std::string("binary channels are not available"));
  }
  virtual void save_file_dialog(SaveDialogRequest request,
                                std::function<void(SaveDialogAnswer)> done) {
    (void)request;
    done(std::unexpected(std::string("file dialogs are not available")));
  }
  // Shows the open dialog for one file, as save_file_dialog does.
  virtual void open_file_dialog(OpenDialogRequest request,
                                std::function<void(OpenDialogAnswer)> done) {
    (void)request;
    done(std::unexpected(std::string("file dialogs are not available")));
  }
  // Shows the folder picker titled `title` with no starting folder, as save_file_dialog does.
  virtual void pick_folder(std::string title, std::function<void(FolderDialogAnswer)> done) {
    (void)title;
    done(std::unexpected(std::string("file dialogs are not available")));
  }
  // Shows the picker of one or more files titled `title`, as save_file_dialog does.
  virtual void pick_files(std::string title, std::function<void(FilesDialogAnswer)> done) {
    (void)title;
    done(std::unexpected(std::string("file dialogs are not available")));
  }
  // Runs `work` on the window thread, later or at once; callers never wait for it. A handle
  // without windows drops it unrun.
  virtual void with_windows(std::function<void(WindowOps&)> work) { (void)work; }
};

// Shows the open dialog through `app` and waits for its answer; a dialog that ends without
// one answers the error "channel closed".
base::Task<OpenDialogAnswer> ask_open_file(AppHandle& app, OpenDialogRequest request);

}  // namespace qfh::app
