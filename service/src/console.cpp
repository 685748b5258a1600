#include "qfh/service/console.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <sstream>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <systemd/sd-login.h>

#include "qfh/base/fs.hpp"
#include "qfh/base/log.hpp"
#include "qfh/service/settings.hpp"

namespace qfh::service {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "qfh_service::console";

std::string read_text(const fs::path& file) {
  auto bytes = read_regular_file(file, 1 << 16, true);
  if (!bytes) return {};
  return std::string(bytes->begin(), bytes->end());
}

void drain(int fd) {
  char buf[4096];
  while (::read(fd, buf, sizeof buf) > 0) {}
}

class FileConsole final : public ConsoleSessionSource {
 public:
  FileConsole(fs::path file, int inotify) : file_(std::move(file)), inotify_(inotify) {}
  ~FileConsole() override { ::close(inotify_); }
  std::optional<ConsoleSession> current() override {
    auto session = parse_console_file(read_text(file_));
    if (!session) return std::nullopt;
    return with_checked_xauthority(std::move(*session));
  }
  int change_fd() override { return inotify_; }
  void acknowledge() override { drain(inotify_); }

 private:
  fs::path file_;
  int inotify_;
};

// XAUTHORITY from a process's environment.
std::string environment_value(pid_t pid, std::string_view name) {
  auto bytes = base::read_file("/proc/" + std::to_string(pid) + "/environ");
  if (!bytes) return {};
  std::istringstream in(std::string(bytes->begin(), bytes->end()));
  std::string entry;
  const std::string prefix = std::string(name) + "=";
  while (std::getline(in, entry, '\0'))
    if (entry.starts_with(prefix)) return entry.substr(prefix.size());
  return {};
}

// logind's record of a session names its leader ("LEADER=<pid>"); this libsystemd has no call
// for it.
pid_t session_leader(const char* session) {
  auto bytes = base::read_file(std::string("/run/systemd/sessions/") + session);
  if (!bytes) return 0;
  std::istringstream in(std::string(bytes->begin(), bytes->end()));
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
    uid_t uid = 0;
    if (sd_session_get_uid(session, &uid) >= 0) out.user = static_cast<std::uint32_t>(uid);
    if (pid_t leader = session_leader(session); leader > 0)
      out.xauthority = environment_value(leader, "XAUTHORITY");
    std::free(session);
    return with_checked_xauthority(std::move(out));
  }
  int change_fd() override { return monitor_ ? sd_login_monitor_get_fd(monitor_) : -1; }
  void acknowledge() override {
    if (monitor_) sd_login_monitor_flush(monitor_);
  }

 private:
  sd_login_monitor* monitor_;
};

}  // namespace

int open_user_file(const std::string& path, std::uint32_t user) {
  // O_NONBLOCK: opening a pipe must not wait for a writer; a regular file ignores it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st {};
  const bool stated = ::fstat(fd, &st) == 0;
  const int e = stated ? EPERM : errno;
  if (!stated || !S_ISREG(st.st_mode) || st.st_uid != user) {
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

ConsoleSession with_checked_xauthority(ConsoleSession session) {
  if (session.xauthority.empty()) return session;
  const int fd = session.user ? open_user_file(session.xauthority, *session.user) : -1;
  if (fd < 0) {
    // Asked at every tick of the supervision loop: a debug line, not a warning each time.
    log::debug(kTarget,
               "the session's X authority file is not used: not a regular file of its user",
               {{"session", session.id}, {"file", session.xauthority}});
    session.xauthority.clear();
  } else {
    ::close(fd);
  }
  return session;
}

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
    if (key == "session")
      id = value;
    else if (key == "display")
      s.display = value;
    else if (key == "xauthority")
      s.xauthority = value;
    else if (key == "user") {
      std::uint32_t uid = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), uid);
      if (ec == std::errc() && end == value.data() + value.size() && !value.empty()) s.user = uid;
    }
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
                          IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM) <
      0) {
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
