#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

#include "loopback.hpp"

extern char** environ;

namespace qfh::testing {

void stop_process(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {  // 200 x 10 ms
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

namespace {

// `args` with its output discarded, in the environment `env`; the process or -1.
pid_t spawn_quiet(std::vector<std::string> args, char** env) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

}  // namespace

pid_t start_on_free_port(const std::function<std::vector<std::string>(std::uint16_t)>& make_args,
                         std::uint16_t& port) {
  using namespace std::chrono_literals;
  for (int attempt = 0; attempt < 4; ++attempt) {
    port = free_port();
    const pid_t pid = spawn_quiet(make_args(port), environ);
    if (pid <= 0) return -1;
    bool reaped = false;
    for (int i = 0; i < 300 && !reaped; ++i) {  // 300 x 50 ms
      reaped = ::waitpid(pid, nullptr, WNOHANG) == pid;
      if (!reaped && listening(port)) return pid;
      std::this_thread::sleep_for(50ms);
    }
    if (!reaped) stop_process(pid);
  }
  return -1;
}

pid_t start_x_client(const std::string& display, const std::vector<std::string>& args) {
  std::vector<std::string> vars{"DISPLAY=" + display};
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).substr(0, 8) != "DISPLAY=") vars.emplace_back(*e);
  std::vector<char*> env;
  for (auto& v : vars) env.push_back(v.data());
  env.push_back(nullptr);
  return spawn_quiet(args, env.data());
}

std::string x_command(const std::string& display, const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(("DISPLAY=" + display + " " + cmd + " 2>&1").c_str(), "r");
  if (!f) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, f)) out += buf;
  ::pclose(f);
  return out;
}

}  // namespace qfh::testing
