// Runs the real qfh-service with a private data folder (ProgramData) and a file registry in a
// temporary folder, as root or as another uid. The test process is a child subreaper, so the
// detached service role becomes its child; TearDown kills it by the pid it recorded.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "eventually.hpp"
#include "log_capture.hpp"
#include "test_paths.hpp"
#include "ws_echo_server.hpp"  // TempDir

extern char** environ;

namespace qfh::service::testing {

namespace fs = std::filesystem;

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

inline mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Runs `program args` with this process's environment changed by `env` (an empty value unsets
// the variable) as `uid`, bounded by `limit`, with the descriptors `closed` (of 0-2) closed.
inline RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env, uid_t uid = 0,
                             std::chrono::seconds limit = std::chrono::seconds(60),
                             const std::vector<int>& closed = {}) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto name = entry.substr(0, entry.find('='));
    if (!env.count(name)) env_text.push_back(entry);
  }
  for (const auto& [k, v] : env)
    if (!v.empty()) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    for (int fd : closed) close(fd);
    if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  RunResult r;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool open_out = true, open_err = true;
  while ((open_out || open_err) && std::chrono::steady_clock::now() < deadline) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    poll(fds, 2, 100);
    char buf[4096];
    if (open_out && fds[0].revents) {
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n > 0)
        r.out.append(buf, n);
      else
        open_out = false;
    }
    if (open_err && fds[1].revents) {
      ssize_t n = read(err[0], buf, sizeof buf);
      if (n > 0)
        r.err.append(buf, n);
      else
        open_err = false;
    }
  }
  close(out[0]);
  close(err[0]);
  if (open_out || open_err) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// How often `part` occurs in `text`, without overlaps.
inline std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++n;
  return n;
}

// The shared poll (every 20 ms) with these tests' bound.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return qfh::testing::eventually(std::move(done), limit);
}

// Collects every log line of this process (debug and above) while it lives; counts are of
// the text's occurrences, as for the host's log file.
class LogLines : public qfh::testing::LogCapture {
 public:
  LogLines() : LogCapture("debug") {}
  std::string text() { return all(); }
  std::size_t count(const std::string& part) { return count_of(all(), part); }
  bool wait_for(const std::string& part) {
    return LogCapture::wait_for(part, 1, std::chrono::seconds(15));
  }
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Reachable by the unprivileged uid of the tests that drop root.
    fs::permissions(tmp_.path(), fs::perms(0755));
    fs::create_directories(registry());
    env_ = {{"ProgramData", (tmp_.path() / "pd").string()},
            {"QFH_SERVICE_REGISTRY", registry().string()},
            {"QFH_CONSOLE_SESSION", ""},
            {"QFH_LOG", ""},
            {"NOTIFY_SOCKET", ""}};
  }
  void TearDown() override {
    // The detached service role, by the pid it recorded, and everything left to reap. A service
    // started just before the end may not have recorded itself yet: wait for it (bounded).
    if (fs::exists(registry() / "QuillFernHarborHost.service"))
      eventually([&] { return !read_file(registry() / "QuillFernHarborHost.pid").empty(); },
                 std::chrono::seconds(5));
    std::string pid_text = read_file(registry() / "QuillFernHarborHost.pid");
    if (!pid_text.empty()) {
      pid_t pid = static_cast<pid_t>(std::stol(pid_text));
      if (pid > 1) kill(pid, SIGKILL);
    }
    while (waitpid(-1, nullptr, WNOHANG) > 0) {}
  }

  fs::path registry() const { return tmp_.path() / "registry"; }
  fs::path data() const { return tmp_.path() / "pd" / "QuillFernHarbor" / "service"; }

  RunResult run(const std::vector<std::string>& args, uid_t uid = 0) {
    return run_program(qfh::testing::service_program(), args, env_, uid);
  }

  qfh::testing::TempDir tmp_;
  std::map<std::string, std::string> env_;
};

}  // namespace qfh::service::testing
