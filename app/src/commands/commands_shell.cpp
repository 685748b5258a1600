// The application handle of the commands over the running desktop shell.
#include <algorithm>
#include <cmath>

#include "app_state.hpp"
#include "commands/commands.hpp"
#include "shell/shell.hpp"

namespace qfh::app {

namespace {

constexpr const char* kMainWindowLabel = "main";
constexpr const char* kNoAutostart = "launch at login is not available";
constexpr const char* kNoDialogs = "file dialogs are not available";
constexpr const char* kNotLocal = "the chosen location is not a local file";
constexpr const char* kNotLocalFolder = "the chosen location is not a local folder";

// Logical sizes and positions are whole pixels to GTK.
int whole(double v) { return static_cast<int>(std::lround(v)); }

MonitorInfo monitor_info(const shell::MonitorGeometry& m) {
  return {m.x, m.y, static_cast<std::uint32_t>(std::max(0, m.width)),
          static_cast<std::uint32_t>(std::max(0, m.height)), static_cast<double>(m.scale)};
}

std::optional<MonitorInfo> monitor_info(const std::optional<shell::MonitorGeometry>& m) {
  if (!m) return std::nullopt;
  return monitor_info(*m);
}

// The window operations of the hosting code over the shell's windows (window thread only).
class ShellWindowOps final : public WindowOps {
 public:
  explicit ShellWindowOps(shell::Shell& app) : app_(app) {}
  bool has(const std::string& label) override { return app_.has_window(label); }
  std::expected<void, std::string> create(const WindowSpec& spec) override {
    shell::WindowConfig config;
    config.label = spec.label;
    config.url = spec.url;
    config.title = spec.title;
    config.width = whole(spec.width);
    config.height = whole(spec.height);
    config.min_width = whole(spec.min_width.value_or(0));
    config.min_height = whole(spec.min_height.value_or(0));
    if (spec.position)
      config.position = shell::WindowPoint{whole(spec.position->x), whole(spec.position->y)};
    config.decorated = spec.decorations;
    config.resizable = spec.resizable;
    config.closable = spec.closable;
    config.minimizable = spec.minimizable;
    config.maximizable = spec.maximizable;
    config.always_on_top = spec.always_on_top;
    config.skip_taskbar = spec.skip_taskbar;
    config.focused = spec.focused;
    return app_.create_window(config);
  }
  bool close(const std::string& label) override { return app_.close_window(label); }
  bool show(const std::string& label) override { return app_.show_window(label); }
  bool unminimize(const std::string& label) override { return app_.unminimize_window(label); }
  bool focus(const std::string& label) override { return app_.focus_window(label); }
  bool request_attention(const std::string& label, Attention kind) override {
    return app_.request_attention(label, kind == Attention::Critical
                                             ? shell::AttentionKind::Critical
                                             : shell::AttentionKind::Informational);
  }
  bool set_inner_size(const std::string& label, double width, double height) override {
    return app_.set_inner_size(label, whole(width), whole(height));
  }
  bool set_position(const std::string& label, LogicalPosition position) override {
    return app_.set_position(label, {whole(position.x), whole(position.y)});
  }
  std::optional<MonitorInfo> primary_monitor() override {
    return monitor_info(app_.primary_monitor());
  }
  std::optional<MonitorInfo> monitor_of(const std::string& label) override {
    return monitor_info(app_.monitor_of(label));
  }

 private:
  shell::Shell& app_;
};

class ShellAppHandle final : public AppHandle {
 public:
  explicit ShellAppHandle(shell::Shell& app) : app_(app) {}

  std::string version() const override { return app_.config().version; }
  void emit(const std::string& event, const Json& payload) override { app_.emit(event, payload); }
  bool emit_to(const std::string& label, const std::string& event, const Json& payload) override {
    return app_.emit_to(label, event, payload);
  }
  std::expected<void, std::string> autostart_enable() override {
    if (auto* a = app_.autostart()) return a->enable();
    return std::unexpected(std::string(kNoAutostart));
  }
  std::expected<void, std::string> autostart_disable() override {
    if (auto* a = app_.autostart()) return a->disable();
    return std::unexpected(std::string(kNoAutostart));
  }
  std::expected<bool, std::string> autostart_enabled() override {
    if (auto* a = app_.autostart()) return a->is_enabled();
    return std::unexpected(std::string(kNoAutostart));
  }
  void show_main_window() override {
    app_.show_window(kMainWindowLabel);
    app_.unminimize_window(kMainWindowLabel);
    app_.focus_window(kMainWindowLabel);
  }
  std::shared_ptr<AppState> state() override { return app_.state<AppState>(); }
  std::expected<std::shared_ptr<shell::Channel>, std::string> channel(
      const std::string& window, const Json& argument) override {
    return app_.bridge().channel(window, argument);
  }
  void save_file_dialog(SaveDialogRequest request,
                        std::function<void(SaveDialogAnswer)> done) override {
    // Dialogs belong to the window thread.
    shell::run_on_window_thread([this, request = std::move(request), done = std::move(done)] {
      shell::Dialogs* dialogs = app_.dialogs();
      if (dialogs == nullptr) {
        done(std::unexpected(std::string(kNoDialogs)));
        return;
      }
      std::vector<shell::FileFilter> filters;
      if (!request.filter_name.empty())
        filters.push_back({request.filter_name, {request.filter_extension}});
      dialogs->save_file(
          request.title, request.file_name,
          [done](std::optional<std::vector<std::string>> paths) {
            if (!paths) return done(std::optional<std::string>());
            // The chooser keeps only local files; anything else arrives empty.
            if (paths->size() != 1) return done(std::unexpected(std::string(kNotLocal)));
            done(std::optional<std::string>(paths->front()));
          },
          filters, request.start_folder);
    });
  }
  void open_file_dialog(OpenDialogRequest request,
                        std::function<void(OpenDialogAnswer)> done) override {
    shell::run_on_window_thread([this, request = std::move(request), done = std::move(done)] {
      shell::Dialogs* dialogs = app_.dialogs();
      if (dialogs == nullptr) {
        done(std::unexpected(std::string(kNoDialogs)));
        return;
      }
      dialogs->open_file(request.title, request.filters, request.start_folder,
                         [done](std::optional<std::vector<std::string>> paths) {
                           if (!paths) return done(std::optional<std::string>());
                           if (paths->size() != 1)
                             return done(std::unexpected(std::string(kNotLocal)));
                           done(std::optional<std::string>(paths->front()));
                         });
    });
  }
  void pick_folder(std::string title, std::function<void(FolderDialogAnswer)> done) override {
    shell::run_on_window_thread([this, title = std::move(title), done = std::move(done)] {
      shell::Dialogs* dialogs = app_.dialogs();
      if (dialogs == nullptr) {
        done(std::unexpected(std::string(kNoDialogs)));
        return;
      }
      dialogs->pick_folder(title, [done](std::optional<std::vector<std::string>> paths) {
        if (!paths) return done(std::optional<std::string>());
        if (paths->size() != 1) return done(std::unexpected(std::string(kNotLocalFolder)));
        done(std::optional<std::string>(paths->front()));
      });
    });
  }
  void pick_files(std::string title, std::function<void(FilesDialogAnswer)> done) override {
    shell::run_on_window_thread([this, title = std::move(title), done = std::move(done)] {
      shell::Dialogs* dialogs = app_.dialogs();
      if (dialogs == nullptr) {
        done(std::unexpected(std::string(kNoDialogs)));
        return;
      }
      dialogs->pick_files(title, true, [done](std::optional<std::vector<std::string>> paths) {
        done(std::move(paths));  // the chooser keeps only local files
      });
    });
  }
  void with_windows(std::function<void(WindowOps&)> work) override {
    // Inline on the window thread, so that a step there sees the windows it just created.
    if (shell::on_window_thread()) {
      ShellWindowOps ops(app_);
      return work(ops);
    }
    shell::run_on_window_thread([this, work = std::move(work)] {
      ShellWindowOps ops(app_);
      work(ops);
    });
  }

 private:
  shell::Shell& app_;
};

}  // namespace

std::shared_ptr<AppHandle> shell_app_handle(shell::Shell& app) {
  return std::make_shared<ShellAppHandle>(app);
}

}  // namespace qfh::app
