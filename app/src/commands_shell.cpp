// The application handle of the commands over the running desktop shell.
#include "app_state.hpp"
#include "commands.hpp"
#include "shell/shell.hpp"

namespace qfh::app {

namespace {

constexpr const char* kMainWindowLabel = "main";
constexpr const char* kNoAutostart = "launch at login is not available";

class ShellAppHandle final : public AppHandle {
 public:
  explicit ShellAppHandle(shell::Shell& app) : app_(app) {}

  std::string version() const override { return app_.config().version; }
  void emit(const std::string& event, const Json& payload) override { app_.emit(event, payload); }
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

 private:
  shell::Shell& app_;
};

}  // namespace

std::shared_ptr<AppHandle> shell_app_handle(shell::Shell& app) {
  return std::make_shared<ShellAppHandle>(app);
}

}  // namespace qfh::app
