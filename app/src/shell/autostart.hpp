// Launch at login through an XDG autostart entry (~/.config/autostart/<id>.desktop) that
// starts the program with its launch arguments.
#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace qfh::shell {

class Autostart {
 public:
  // `identifier` names the entry file; `exe` is the program the entry starts.
  Autostart(std::string identifier, std::string app_name, std::filesystem::path exe,
            std::vector<std::string> launch_args);

  std::expected<void, std::string> enable();
  std::expected<void, std::string> disable();  // no entry is not an error
  std::expected<bool, std::string> is_enabled() const;

  // $XDG_CONFIG_HOME/autostart/<identifier>.desktop (default ~/.config).
  std::filesystem::path entry_path() const;
  // The entry's text.
  std::string entry_text() const;

  // One argument quoted for an Exec line of a desktop entry.
  static std::string quote_exec_argument(const std::string& arg);

 private:
  std::string identifier_;
  std::string app_name_;
  std::filesystem::path exe_;
  std::vector<std::string> args_;
};

}  // namespace qfh::shell
