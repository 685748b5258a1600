#include "qfh/service/console.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <sys/inotify.h>
#include <unistd.h>

#include <systemd/sd-login.h>

#include "qfh/service/settings.hpp"

namespace qfh::service {

namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& file) {
  auto bytes = read_regular_file(file, 1 << 16, true);
  if (!bytes) return {};
  return std::string(bytes->begin(), bytes->end());
}

void drain(int fd) {
  char buf[4096];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

class FileConsole final : public ConsoleSessionSource {
 public:
  FileConsole(fs::path file, int inotify) : file_(std::move(file)), inotify_(inotify) {}
  ~FileConsole() override { ::close(inotify_); }
  std::optional<ConsoleSession> current() override { return parse_console_file(read_text(file_)); }
  int change_fd() override { return inotify_; }
  void acknowledge() override { drain(inotify_); }

 private:
  fs::path file_;
  int inotify_;
};

// XAUTHORITY from a process's environment.
std::string environment_value(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string entry;
  const std::string prefix = std::string(name) + "=";
  while (std::getline(in, entry, '\0'))
    if (entry.starts_with(prefix)) return entry.substr(prefix.size());
  return {};
}

// logind's record of a session names its leader ("LEADER=<pid>"); this libsystemd has no call
// for it.
pid_t session_leader(const char* session) {
  std::ifstream in(std::string("/run/systemd/sessions/") + session);
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("LEADER=")) return static_cast<pid_t>(std::atol(line.c_str() + 7));
  return 0;
}

class LogindConsole final : public ConsoleSessionSource {
 public:
  explicit LogindConsole(sd_login_monitor* monitor) : monitor_(monitor) {}
  ~LogindConsole() override {
    if (monitor_) sd_login_monitor_unref(monitor_);
  }

  std::optional<ConsoleSession> current() override {
    char* session = nullptr;
    if (sd_seat_get_active("seat0", &session, nullptr) < 0 || !session) return std::nullopt;
    ConsoleSession out;
    out.id = session;
    char* display = nullptr;
    if (sd_session_get_display(session, &display) >= 0 && display) {
      out.display = display;
      std::free(display);
    }
    if (pid_t leader = session_leader(session); leader > 0)
      out.xauthority = environment_value(leader, "XAUTHORITY");
    std::free(session);
    return out;
  }
  int change_fd() override { return monitor_ ? sd_login_monitor_get_fd(monitor_) : -1; }
  void acknowledge() override {
    if (monitor_) sd_login_monitor_flush(monitor_);
  }

 private:
  sd_login_monitor* monitor_;
};

}  // namespace

std::optional<ConsoleSession> parse_console_file(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  std::optional<std::string> id;
  ConsoleSession s;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "session") id = value;
    else if (key == "display") s.display = value;
    else if (key == "xauthority") s.xauthority = value;
  }
  if (!id) return std::nullopt;
  s.id = *id;
  return s;
}

std::expected<std::unique_ptr<ConsoleSessionSource>, std::string> make_file_console(fs::path file) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  // The folder is watched: the file may be replaced, created or removed.
  fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  if (::inotify_add_watch(fd, folder.c_str(),
                          IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM) < 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(os_error_text(e));
  }
  return std::make_unique<FileConsole>(std::move(file), fd);
}

std::expected<std::unique_ptr<ConsoleSessionSource>, std::string> make_logind_console() {
  // Without the monitor (logind's folders missing) changes are still seen at each tick.
  sd_login_monitor* monitor = nullptr;
  if (sd_login_monitor_new(nullptr, &monitor) < 0) monitor = nullptr;
  return std::make_unique<LogindConsole>(monitor);
}

std::expected<std::unique_ptr<ConsoleSessionSource>, std::string> make_console_source() {
  const char* file = std::getenv(kConsoleSessionVariable);
  if (file && *file) return make_file_console(file);
  return make_logind_console();
}

}  // namespace qfh::service
