#include "shell/autostart.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <sys/stat.h>

#include "qfh/base/fs.hpp"
#include "qfh/base/os_error.hpp"

namespace qfh::shell {

Autostart::Autostart(std::string identifier, std::string app_name, std::filesystem::path exe,
                     std::vector<std::string> launch_args)
    : identifier_(std::move(identifier)),
      app_name_(std::move(app_name)),
      exe_(std::move(exe)),
      args_(std::move(launch_args)) {}

std::filesystem::path Autostart::entry_path() const {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home && *home ? home : "/") / ".config";
  }
  return base / "autostart" / (identifier_ + ".desktop");
}

std::string Autostart::quote_exec_argument(const std::string& arg) {
  // Desktop entries: reserved characters need the argument in double quotes, inside which
  // '"', '`', '$' and '\' are escaped by a backslash; the string value then escapes each
  // backslash again, and a literal '%' is written "%%".
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  bool needs_quotes = arg.empty() || arg.find_first_of(kReserved) != std::string::npos;
  std::string out;
  if (needs_quotes) out += '"';
  for (char c : arg) {
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) out += "\\\\";
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    // The backslash itself is a backslash of the string value too: escaped once more.
    if (c == '\\') {
      out += "\\\\";
      continue;
    }
    out += c;
  }
  if (needs_quotes) out += '"';
  return out;
}

std::string Autostart::entry_text() const {
  std::string exec = quote_exec_argument(exe_.string());
  for (const auto& a : args_) exec += " " + quote_exec_argument(a);
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=" +
         app_name_ +
         "\n"
         "Comment=Starts " +
         app_name_ +
         " when you sign in\n"
         "Exec=" +
         exec +
         "\n"
         "Terminal=false\n"
         "StartupNotify=false\n";
}

std::expected<void, std::string> Autostart::enable() {
  auto path = entry_path();
  if (auto made = qfh::base::create_folders(path.parent_path(), 0755); !made) {
    return std::unexpected("cannot create the folder " + path.parent_path().string() + ": " +
                           qfh::base::error_text(made.error()));
  }
  if (auto w = qfh::base::write_file_atomic(path, entry_text(), qfh::base::kPublicFileMode); !w) {
    return std::unexpected("cannot write the login entry " + path.string() + ": " +
                           qfh::base::error_text(w.error()));
  }
  return {};
}

std::expected<void, std::string> Autostart::disable() {
  auto path = entry_path();
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) {
    return std::unexpected("cannot remove the login entry " + path.string() + ": " +
                           qfh::base::error_text(ec));
  }
  return {};
}

std::expected<bool, std::string> Autostart::is_enabled() const {
  auto path = entry_path();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISREG(st.st_mode);
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected("cannot read the login entry " + path.string() + ": " +
                         qfh::base::error_text(qfh::base::os_error()));
}

}  // namespace qfh::shell
