#include "qfh/service/registry.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qfh/base/fs.hpp"
#include "qfh/base/process.hpp"
#include "qfh/base/text.hpp"
#include "qfh/service/settings.hpp"

extern char** environ;

namespace qfh::service {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// systemctl is given this long before a call counts as failed.
constexpr auto kSystemctlLimit = 90s;

std::unexpected<std::string> failure() {
  return std::unexpected(std::string(kServiceControlFailure));
}

bool is_regular(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> read_small(const fs::path& p) {
  auto bytes = read_regular_file(p, 1 << 16, false);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// A file of /proc/<pid>; empty when it cannot be read. Opened close-on-exec, as every
// descriptor here: a child started meanwhile must not inherit it.
std::string proc_text(pid_t pid, const char* name) {
  auto bytes = base::read_file("/proc/" + std::to_string(pid) + "/" + name);
  if (!bytes) return {};
  return std::string(bytes->begin(), bytes->end());
}

// Field 22 of /proc/<pid>/stat: the process's start time in clock ticks since boot.
std::optional<std::string> process_start_time(pid_t pid) {
  const std::string text = proc_text(pid, "stat");
  auto close = text.rfind(')');  // the command name may hold spaces and parentheses
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i)
    if (!(rest >> field)) return std::nullopt;
  return field;
}

std::optional<std::string> process_argv0(pid_t pid) {
  const std::string text = proc_text(pid, "cmdline");
  if (text.empty()) return std::nullopt;  // gone, or a zombie
  return std::string(text.c_str());
}

class SystemdRegistry final : public ServiceRegistry {
 public:
  explicit SystemdRegistry(SystemdPaths paths) : paths_(std::move(paths)) {}

  std::expected<void, std::string> check_admin() override {
    if (::geteuid() != 0) return failure();
    return {};
  }
  bool exists() override { return is_regular(paths_.unit_folder / kUnitFile); }

  std::expected<void, std::string> create(const fs::path& program) override {
    auto unit = render_unit(program);
    if (!unit) return std::unexpected(unit.error());
    if (auto w = replace_file(paths_.unit_folder, kUnitFile, *unit, 0644); !w)
      return std::unexpected(os_error_text(w.error()));
    if (!systemctl({"daemon-reload"})) return failure();
    if (!systemctl({"enable", kUnitFile})) return failure();
    return {};
  }

  std::expected<ServiceState, std::string> query() override {
    auto r = base::run_process(paths_.systemctl, {"is-active", kUnitFile},
                               {.output_cap = 4096, .deadline = kSystemctlLimit});
    if (!r || r->killed_at_deadline) return failure();
    const std::string state(base::trim_ascii(r->out));
    if (state == "active" || state == "reloading" || state == "refreshing")
      return ServiceState::Running;
    if (state == "inactive" || state == "failed" || state == "unknown")
      return ServiceState::Stopped;
    if (state == "activating" || state == "deactivating") return ServiceState::Pending;
    return failure();
  }

  std::expected<void, std::string> start() override {
    if (!systemctl({"start", "--no-block", kUnitFile})) return failure();
    return {};
  }
  std::expected<void, std::string> stop() override {
    if (!systemctl({"stop", "--no-block", kUnitFile})) return failure();
    return {};
  }
  std::expected<void, std::string> remove() override {
    if (!systemctl({"disable", kUnitFile})) return failure();
    const fs::path unit = paths_.unit_folder / kUnitFile;
    if (::unlink(unit.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(os_error_text(errno));
    if (!systemctl({"daemon-reload"})) return failure();
    return {};
  }

 private:
  bool systemctl(const std::vector<std::string>& args) {
    auto r = base::run_process(paths_.systemctl, args,
                               {.output_cap = 65536, .deadline = kSystemctlLimit});
    return r && !r->killed_at_deadline && r->code == 0;
  }

  SystemdPaths paths_;
};

class FileRegistry final : public ServiceRegistry {
 public:
  explicit FileRegistry(fs::path folder) : folder_(std::move(folder)) {}

  std::expected<void, std::string> check_admin() override {
    if (::geteuid() != 0 || ::access(folder_.c_str(), W_OK) != 0) return failure();
    return {};
  }
  bool exists() override { return is_regular(folder_ / kUnitFile); }

  std::expected<void, std::string> create(const fs::path& program) override {
    auto unit = render_unit(program);
    if (!unit) return std::unexpected(unit.error());
    if (auto w = replace_file(folder_, kUnitFile, *unit, 0644); !w)
      return std::unexpected(os_error_text(w.error()));
    return {};
  }

  std::expected<ServiceState, std::string> query() override {
    return running_pid() ? ServiceState::Running : ServiceState::Stopped;
  }

  std::expected<void, std::string> start() override {
    if (running_pid()) return {};
    auto unit = read_small(folder_ / kUnitFile);
    if (!unit) return failure();
    auto program = unit_program(*unit);
    if (!program) return failure();
    if (!spawn_detached(*program)) return failure();
    return {};
  }

  std::expected<void, std::string> stop() override {
    if (auto pid = running_pid()) {
      if (::kill(*pid, SIGTERM) != 0 && errno != ESRCH) return failure();
    }
    return {};
  }

  std::expected<void, std::string> remove() override {
    for (const char* name : {kUnitFile, kPidFile, kStateFile}) {
      const fs::path p = folder_ / name;
      if (::unlink(p.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error_text(errno));
    }
    return {};
  }

 private:
  // The pid of the service when its pid file names a live process that is this unit's program,
  // started at the recorded time, and that reported "running".
  std::optional<pid_t> running_pid() {
    auto text = read_small(folder_ / kPidFile);
    auto state = read_small(folder_ / kStateFile);
    auto unit = read_small(folder_ / kUnitFile);
    if (!text || !state || !unit || base::trim_ascii(*state) != "running") return std::nullopt;
    auto program = unit_program(*unit);
    if (!program) return std::nullopt;
    std::istringstream in(*text);
    long pid = 0;
    std::string started;
    if (!(in >> pid >> started) || pid <= 1) return std::nullopt;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return std::nullopt;
    if (process_start_time(static_cast<pid_t>(pid)) != started) return std::nullopt;
    if (process_argv0(static_cast<pid_t>(pid)) != program->string()) return std::nullopt;
    return static_cast<pid_t>(pid);
  }

  // Starts the program as a service would run: in its own session, stdio on /dev/null, not a
  // child of this command (a double fork), with the launch marker in its environment.
  bool spawn_detached(const fs::path& program) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      if (entry.starts_with(std::string(kLaunchMarkerVariable) + "=") ||
          entry.starts_with("NOTIFY_SOCKET="))
        continue;
      env_text.emplace_back(entry);
    }
    env_text.push_back(std::string(kLaunchMarkerVariable) + "=" + folder_.string());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};

    pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
      ::setsid();
      pid_t grandchild = ::fork();
      if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null >= 0) {
        // A parent without 0, 1 or 2 gives /dev/null one of those numbers, and dup2 onto itself
        // keeps its close-on-exec flag: each of 0-2 is cleared of it, whatever it is a copy of.
        for (int fd = 0; fd <= 2; ++fd) {
          if (fd != null) ::dup2(null, fd);
          ::fcntl(fd, F_SETFD, 0);
        }
        if (null > 2) ::close(null);
      }
      ::close_range(3, ~0U, 0);
      ::chdir("/");
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  fs::path folder_;
};

}  // namespace

// ExecStart=:"<path>": the quotes keep spaces, the ":" turns variable substitution off so "$"
// stays as it is, and "%" (a specifier, expanded before anything else) is doubled. systemd
// refuses an executable name holding a control character, a quote or a backslash, so such a
// path cannot be registered at all.
std::expected<std::string, std::string> render_unit(const fs::path& program) {
  const std::string path = program.string();
  if (!program.is_absolute())
    return std::unexpected("the program path " + path + " is not absolute");
  std::string quoted = "\"";
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '"' || c == '\'' || c == '\\')
      return std::unexpected(
          std::string("the program path holds a character a service definition cannot carry"));
    if (c == '%')
      quoted += "%%";
    else
      quoted += c;
  }
  quoted += "\"";
  return std::string("# ") + kDescription + "\n[Unit]\nDescription=" + kDisplayName +
         "\nAfter=systemd-logind.service\n\n[Service]\nType=notify\nExecStart=:" + quoted +
         "\nKillMode=mixed\n\n[Install]\nWantedBy=multi-user.target\n";
}

std::optional<fs::path> unit_program(std::string_view unit) {
  constexpr std::string_view kKey = "\nExecStart=:\"";
  auto at = unit.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string path;
  for (std::size_t i = at + kKey.size(); i < unit.size(); ++i) {
    char c = unit[i];
    char next = i + 1 < unit.size() ? unit[i + 1] : '\0';
    if (c == '"') return fs::path(path);
    if (c == '\n') return std::nullopt;
    if (c == '%' && next == '%') {
      path += next;
      ++i;
    } else if (c == '\\' || c == '%' || c == '\'') {
      return std::nullopt;  // not written by render_unit
    } else {
      path += c;
    }
  }
  return std::nullopt;
}

std::unique_ptr<ServiceRegistry> make_systemd_registry(SystemdPaths paths) {
  return std::make_unique<SystemdRegistry>(std::move(paths));
}
std::unique_ptr<ServiceRegistry> make_file_registry(fs::path folder) {
  return std::make_unique<FileRegistry>(std::move(folder));
}
std::unique_ptr<ServiceRegistry> make_service_registry() {
  const char* folder = std::getenv(kRegistryVariable);
  if (folder && *folder) return make_file_registry(folder);
  return make_systemd_registry();
}

std::expected<void, std::string> write_launch_state(const fs::path& folder,
                                                    std::string_view state) {
  const pid_t pid = ::getpid();
  auto started = process_start_time(pid);
  if (!started) return failure();
  if (state == "running") {
    if (!replace_file(folder, kPidFile, std::to_string(pid) + " " + *started + "\n", 0644))
      return failure();
  }
  if (!replace_file(folder, kStateFile, std::string(state) + "\n", 0644)) return failure();
  return {};
}

}  // namespace qfh::service
