// Start-up of `app` and the shell's handlers: the set-up step, the window, tray-menu and
// second-launch handlers, and bringing window `main` to the front.
#pragma once
#include <string>
#include <vector>

#include "shell/bridge.hpp"
#include "shell/shell.hpp"

namespace qfh::app {

inline constexpr const char* kProductName = "QuillFernHarbor";
inline constexpr const char* kIdentifier = "com.quillfernharbor";
inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kAutostartFlag = "--autostart";

// The configuration every start hands the shell.
qfh::shell::AppConfig app_config();

// The program: never returns; ends the process with the event loop's exit code, or 101.
[[noreturn]] void run(int argc, char** argv);

void setup_app(qfh::shell::Shell& app);
void on_window_event(qfh::shell::Shell& app, const std::string& label,
                     qfh::shell::WindowEvent& event);
void on_menu_event(qfh::shell::Shell& app, const std::string& id);
void on_second_instance(qfh::shell::Shell& app, std::vector<std::string> args, std::string cwd);
void focus_main_window(qfh::shell::Shell& app);

}  // namespace qfh::app
