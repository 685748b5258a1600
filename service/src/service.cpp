#include "qfh/service/service.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-daemon.h>

#include "qfh/base/log.hpp"
#include "qfh/base/os_error.hpp"
#include "qfh/service/registry.hpp"
#include "qfh/service/settings.hpp"

extern char** environ;

namespace qfh::service {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "qfh_service::service";

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

class SystemdHost final : public ServiceHost {
 public:
  std::expected<void, std::string> report_running() override { return notify("READY=1"); }
  std::expected<void, std::string> report_stopped() override { return notify("STOPPING=1"); }

 private:
  static std::expected<void, std::string> notify(const char* state) {
    if (sd_notify(0, state) <= 0) return std::unexpected(std::string(kServiceControlFailure));
    return {};
  }
};

class FileHost final : public ServiceHost {
 public:
  explicit FileHost(fs::path folder) : folder_(std::move(folder)) {}
  std::expected<void, std::string> report_running() override {
    return write_launch_state(folder_, "running");
  }
  std::expected<void, std::string> report_stopped() override {
    return write_launch_state(folder_, "stopped");
  }

 private:
  fs::path folder_;
};

bool is_env(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

}  // namespace

// ---- control queue ----

void ControlQueue::post(ServiceControlMessage message) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    messages_.push_back(message);
  }
  changed_.notify_all();
}

void ControlQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

std::optional<ServiceControlMessage> ControlQueue::wait_until(
    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [&] { return !messages_.empty() || closed_; });
  if (!messages_.empty()) {
    auto m = messages_.front();
    messages_.pop_front();
    return m;
  }
  if (closed_) return ServiceControlMessage::Stop;
  return std::nullopt;
}

// ---- service host ----

std::expected<std::unique_ptr<ServiceHost>, std::string> ServiceHost::detect() {
  const char* notify = std::getenv("NOTIFY_SOCKET");
  if (notify && *notify) return std::make_unique<SystemdHost>();
  const char* marker = std::getenv(kLaunchMarkerVariable);
  if (marker && *marker) return std::make_unique<FileHost>(marker);
  return std::unexpected(std::string(kServiceControlFailure));
}

void block_stop_signals() {
  sigset_t set = stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// ---- dispatcher ----

ControlDispatcher::ControlDispatcher(ControlQueue& queue, ConsoleSessionSource& console)
    : queue_(queue), console_(console) {}

ControlDispatcher::~ControlDispatcher() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  if (signal_fd_ >= 0) ::close(signal_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

std::expected<void, std::string> ControlDispatcher::start() {
  sigset_t set = stop_signals();
  signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd_ < 0) return std::unexpected(os_error_text(errno));
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) return std::unexpected(os_error_text(errno));
  thread_ = std::thread([this] { run(); });
  return {};
}

void ControlDispatcher::run() {
  for (;;) {
    pollfd fds[3] = {
        {signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {console_.change_fd(), POLLIN, 0}};
    const nfds_t n = fds[2].fd >= 0 ? 3 : 2;
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      while (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {}
      queue_.post(ServiceControlMessage::Stop);
      queue_.close();
    }
    if (n == 3 && fds[2].revents) {
      console_.acknowledge();
      queue_.post(ServiceControlMessage::SessionChanged);
    }
  }
}

// ---- host process ----

std::expected<HostProcess, std::error_code> HostProcess::launch(
    const std::vector<std::string>& argv, const ConsoleSession& session) {
  if (argv.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // Everything the child needs is built before the fork: after it only system calls run.
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (is_env(entry, "DISPLAY") || is_env(entry, "XAUTHORITY") || is_env(entry, "NOTIFY_SOCKET") ||
        is_env(entry, kLaunchMarkerVariable))
      continue;
    env_text.emplace_back(entry);
  }
  if (!session.display.empty()) env_text.push_back("DISPLAY=" + session.display);
  if (!session.xauthority.empty()) env_text.push_back("XAUTHORITY=" + session.xauthority);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  int report[2];  // the child writes its exec error here; close-on-exec closes it on success
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(base::os_error());
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(base::os_error(e));
  }
  if (pid == 0) {
    ::close(report[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the service already ended
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The copies on 0, 1 and 2 stay open across exec; the original does not.
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (null > 2) ::close(null);
    }
    ::execve(cargv[0], cargv.data(), envp.data());
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  HostProcess process(pid);
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    process.terminate();
    return std::unexpected(base::os_error(child_error));
  }
  return process;
}

HostProcess::HostProcess(HostProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), code_(other.code_) {}

HostProcess& HostProcess::operator=(HostProcess&& other) noexcept {
  if (this != &other) {
    terminate();
    pid_ = std::exchange(other.pid_, -1);
    code_ = other.code_;
  }
  return *this;
}

HostProcess::~HostProcess() { terminate(); }

bool HostProcess::running() {
  if (pid_ <= 0 || code_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  if (r == pid_) code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

void HostProcess::terminate() {
  if (pid_ <= 0 || code_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r == pid_)
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  else
    code_ = -1;
}

// ---- the loop ----

void supervise(ControlQueue& queue, ConsoleSessionSource& console,
               const std::vector<std::string>& host_argv, SupervisorShared& shared,
               const ServiceTimings& timings) {
  using Clock = std::chrono::steady_clock;
  std::optional<HostProcess> held;
  std::string held_session;
  std::optional<Clock::time_point> last_attempt;
  for (;;) {
    const auto session = console.current();
    if (held) {
      const bool alive = held->running();
      if (!(alive && session && session->id == held_session)) {
        shared.clear_pid();
        if (held->running()) {
          log::info(kTarget, "console session changed; restarting the host",
                    {{"session", held_session}});
          held->terminate();
        } else if (auto code = held->code()) {
          log::warn(kTarget, "the host process exited; restarting it", {{"code", *code}});
        } else {
          log::warn(kTarget, "the host process exited; restarting it");
        }
        held.reset();
      }
    }
    const auto now = Clock::now();
    if (!held && session && (!last_attempt || now - *last_attempt >= timings.spacing)) {
      last_attempt = now;
      auto started = HostProcess::launch(host_argv, *session);
      if (started) {
        const auto pid = static_cast<std::uint32_t>(started->pid());
        log::info(kTarget, "host process started", {{"session", session->id}, {"pid", pid}});
        held = std::move(*started);
        held_session = session->id;
        shared.set_host(pid, session->display, session->xauthority, session->user);
      } else {
        log::error(kTarget, "could not start the host process",
                   {{"e", os_error_text(started.error())}, {"session", session->id}});
      }
    }
    auto message = queue.wait_until(Clock::now() + timings.tick);
    if (message == ServiceControlMessage::Stop) break;
  }
  if (held) {
    shared.clear_pid();
    held->terminate();
  }
}

bool run_service(ServiceHost& host, const ServiceConfig& config) {
  auto failed = [](const std::string& e) {
    log::error(kTarget, "the service stopped on an error", {{"e", e}});
    return false;
  };
  auto console = make_console_source();
  if (!console) return failed(console.error());
  ControlQueue queue;
  ControlDispatcher dispatcher(queue, **console);
  if (auto r = dispatcher.start(); !r) return failed(r.error());
  if (auto r = host.report_running(); !r) return failed(r.error());
  log::info(kTarget, "service running");
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return failed(os_error_text(ec));
  SupervisorShared shared;
  SasServer sas(config.data_dir, shared, config.sas);
  sas.start();  // without it the service goes on, without Ctrl+Alt+Del
  supervise(queue, **console, {self.string(), "--host-process"}, shared, config.timings);
  sas.stop();
  log::info(kTarget, "service stopped");
  if (auto r = host.report_stopped(); !r) return failed(r.error());
  return true;
}

}  // namespace qfh::service
