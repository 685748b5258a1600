#include "qfh/base/process.hpp"
#include "qfh/base/os_error.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qfh::base {

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Reads what is there; false at the end of the stream.
bool drain(int fd, std::string& into, std::size_t cap, bool& capped) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      std::size_t room = into.size() < cap ? cap - into.size() : 0;
      if (static_cast<std::size_t>(n) > room) capped = true;
      into.append(buf, std::min(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// argv[0] = program, then the arguments, for posix_spawn.
struct ArgVector {
  std::vector<std::string> text;
  std::vector<char*> argv;
  ArgVector(const std::string& program, const std::vector<std::string>& args) {
    text.reserve(args.size() + 1);
    text.push_back(program);
    text.insert(text.end(), args.begin(), args.end());
    for (auto& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);
  }
};

// The child starts with default signal handling and nothing blocked, whatever this process
// set, and with no descriptor but 0, 1 and 2: one a library opened without close-on-exec (a
// random-device handle) must not reach it. A program without "/" is searched on PATH.
int spawn_child(pid_t& pid, const std::string& program, ArgVector& args,
                posix_spawn_file_actions_t& actions) {
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const bool search = program.find('/') == std::string::npos;
  int rc = search
               ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, args.argv.data(), environ)
               : ::posix_spawn(&pid, program.c_str(), &actions, &attr, args.argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace

void keep_from_children(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::expected<void, std::error_code> start_detached(const std::string& program,
                                                    const std::vector<std::string>& args) {
  ArgVector argv(program, args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = spawn_child(pid, program, argv, actions);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(os_error(rc));
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  }).detach();
  return {};
}

std::expected<ProcessOutput, std::error_code> run_process(const std::string& program,
                                                          const std::vector<std::string>& args,
                                                          const ProcessLimits& limits) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(os_error());
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(os_error());
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);
  // Only this side reads without blocking: the child writes to ordinary blocking streams.
  ::fcntl(out_read.fd, F_SETFL, O_NONBLOCK);
  ::fcntl(err_read.fd, F_SETFL, O_NONBLOCK);

  ArgVector argv(program, args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.fd, 2);
  pid_t pid = -1;
  int rc = spawn_child(pid, program, argv, actions);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(os_error(rc));
  out_write.reset();
  err_write.reset();

  ProcessOutput result;
  const auto deadline = limits.deadline
                            ? std::optional(std::chrono::steady_clock::now() + *limits.deadline)
                            : std::nullopt;
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    pollfd fds[2];
    nfds_t n = 0;
    if (out_open) fds[n++] = {out_read.fd, POLLIN, 0};
    if (err_open) fds[n++] = {err_read.fd, POLLIN, 0};
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::kill(pid, SIGKILL);
        result.killed_at_deadline = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 60000));
    }
    int ready = ::poll(fds, n, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    if (out_open) out_open = drain(out_read.fd, result.out, limits.output_cap, result.out_capped);
    if (err_open) err_open = drain(err_read.fd, result.err, limits.output_cap, result.err_capped);
  }
  int status = 0;
  for (;;) {
    // Both streams may close before the child ends: the deadline still holds.
    pid_t done = ::waitpid(pid, &status, deadline && !result.killed_at_deadline ? WNOHANG : 0);
    if (done == pid) break;
    if (done < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error());
    }
    if (std::chrono::steady_clock::now() >= *deadline) {
      ::kill(pid, SIGKILL);
      result.killed_at_deadline = true;
    } else {
      ::usleep(5000);
    }
  }
  if (!result.killed_at_deadline) {
    drain(out_read.fd, result.out, limits.output_cap, result.out_capped);
    drain(err_read.fd, result.err, limits.output_cap, result.err_capped);
  }
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace qfh::base
