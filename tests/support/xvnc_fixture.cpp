#include "xvnc_fixture.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "child_process.hpp"
#include "loopback.hpp"
#include "sshd_fixture.hpp"

extern char** environ;

namespace qfh::testing {

using namespace std::chrono_literals;

Xvnc::Xvnc(const Options& o) : interface_(o.interface), geometry_(o.geometry) {
  std::vector<std::string> extra{"-SecurityTypes", o.security_types};
  if (o.password) {
    auto file = dir_.path() / "passwd";
    std::string cmd =
        "printf '%s\\n' '" + *o.password + "' | vncpasswd -f > '" + file.string() + "'";
    if (std::system(cmd.c_str()) != 0) return;
    extra.insert(extra.end(), {"-PasswordFile", file.string()});
  }
  if (!o.plain_users.empty())
    extra.insert(extra.end(), {"-PlainUsers", o.plain_users, "-PAMService", "tigervnc"});
  if (o.root_password) {
    std::string hash;
    if (run_program({"/usr/bin/openssl", "passwd", "-6", "-salt", "qfhtest", *o.root_password},
                    &hash) != 0)
      return;
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    shadow_ = dir_.write("shadow", "root:" + hash + ":20000:0:99999:7:::\n").string();
    ::chmod(shadow_.c_str(), 0600);
  }
  if (o.pki) {
    extra.insert(extra.end(), {"-X509Cert", dir_.write("cert.pem", o.pki->server_cert_pem).string(),
                               "-X509Key", dir_.write("key.pem", o.pki->server_key_pem).string()});
  }
  // Each of the 140 displays once at most; a locked one, or one with a socket, costs no start
  // (killed servers leave both behind, so many may be taken), at most 8 starts.
  int starts = 0;
  for (int step = 0; step < 140 && starts < 8 && pid_ <= 0; ++step) {
    int display = 60 + static_cast<int>((::getpid() * 7 + step * 13) % 140);
    const std::string n = std::to_string(display);
    if (std::filesystem::exists("/tmp/.X" + n + "-lock") ||
        std::filesystem::exists("/tmp/.X11-unix/X" + n))
      continue;
    ++starts;
    port_ = o.port != 0 ? o.port : free_port();
    start(display, extra);
  }
}

Xvnc::~Xvnc() { stop_process(pid_); }

void Xvnc::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  // A killed server leaves its lock and socket behind; they name no server any more.
  const std::string number = display_.substr(1);
  ::unlink(("/tmp/.X11-unix/X" + number).c_str());
  ::unlink(("/tmp/.X" + number + "-lock").c_str());
}

std::string Xvnc::x(const std::string& cmd) const { return x_command(display_, cmd); }

void Xvnc::start(int display, const std::vector<std::string>& extra) {
  display_ = ":" + std::to_string(display);
  std::vector<std::string> args{"Xvnc", display_, "-geometry", geometry_, "-depth", "24"};
  if (interface_.empty())
    args.push_back("-localhost");
  else
    args.insert(args.end(), {"-interface", interface_});
  // -noreset: an X command that connects while the server resets after the previous one left
  // would be refused.
  args.insert(args.end(),
              {"-rfbport", std::to_string(port_), "-nolisten", "tcp", "-AlwaysShared", "-noreset"});
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string log = (dir_.path() / "xvnc.log").string();
  pid_t pid = -1;
  if (shadow_.empty()) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int rc = posix_spawnp(&pid, "Xvnc", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return;
  } else {
    pid = ::fork();
    if (pid < 0) return;
    if (pid == 0) {
      // Only system calls from here on: the parent has other threads.
      int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(shadow_.c_str(), "/etc/shadow", nullptr, MS_BIND, nullptr) != 0)
        ::_exit(126);
      ::execvp("Xvnc", argv.data());
      ::_exit(127);
    }
  }
  // Ready when the X socket exists and the RFB port answers; bounded to 10 s.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;  // display taken: try another
    if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(display)) &&
        listening_at(interface_.empty() ? "127.0.0.1" : interface_.c_str(), port_)) {
      pid_ = pid;
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace qfh::testing
