#include "tinyproxy_fixture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "loopback.hpp"
#include "ws_echo_server.hpp"

extern char** environ;

namespace qfh::testing {

namespace {

constexpr int kReadyAttempts = 200;  // 200 x 25 ms: tinyproxy normally listens within 50 ms
constexpr std::chrono::milliseconds kReadyPause{25};

}  // namespace

TinyproxyFixture::TinyproxyFixture() : dir_(std::make_unique<TempDir>()) {
  if (::access(kProgram, X_OK) != 0) {
    error_ = std::string(kProgram) + " is not installed (package tinyproxy-bin)";
    return;
  }
  port_ = free_port();
  if (port_ == 0) {
    error_ = "no free loopback port";
    return;
  }
  std::ostringstream conf;
  conf << "Port " << port_ << "\n"
       << "Listen 127.0.0.1\n"
       << "Timeout 30\n"
       << "MaxClients 32\n"
       << "Allow 127.0.0.1\n"
       << "LogLevel Info\n"
       << "LogFile \"" << (dir_->path() / "tinyproxy.log").string() << "\"\n";
  auto conf_path = dir_->write("tinyproxy.conf", conf.str());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::string out_path = (dir_->path() / "stdout.log").string();
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<std::string> args{kProgram, "-d", "-c", conf_path.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = ::posix_spawn(&pid_, kProgram, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    error_ = "cannot start tinyproxy";
    return;
  }
  for (int i = 0; i < kReadyAttempts; ++i) {
    if (listening(port_)) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "tinyproxy exited at start: " + log();
      return;
    }
    std::this_thread::sleep_for(kReadyPause);
  }
  error_ = "tinyproxy did not start listening: " + log();
}

TinyproxyFixture::~TinyproxyFixture() { stop_process(pid_); }

std::string TinyproxyFixture::log() const {
  std::string text;
  for (const char* name : {"stdout.log", "tinyproxy.log"}) {
    std::ifstream f(dir_->path() / name);
    text += std::string(std::istreambuf_iterator<char>(f), {});
  }
  return text;
}

}  // namespace qfh::testing
