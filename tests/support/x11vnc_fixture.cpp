#include "x11vnc_fixture.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "loopback.hpp"

extern char** environ;

namespace qfh::testing {

X11vnc::X11vnc(const std::string& display, const Options& o) {
  using namespace std::chrono_literals;
  // A port taken by someone else between free_port and the bind makes x11vnc exit: retried.
  for (int attempt = 0; attempt < 4 && pid_ <= 0; ++attempt) {
    port_ = free_port();
    std::vector<std::string> args{"x11vnc", "-display", display, "-localhost", "-rfbport",
                                  std::to_string(port_), "-forever", "-shared", "-norc", "-nopw",
                                  "-quiet", "-noxdamage"};
    if (o.password) args.insert(args.end(), {"-passwd", *o.password});
    if (o.cursor) args.insert(args.end(), {"-cursor", "arrow", "-cursorpos"});
    else args.insert(args.end(), {"-nocursorshape", "-nocursorpos"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "x11vnc", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return;
    // Ready once its port answers; bounded to 15 s.
    bool reaped = false;
    for (int i = 0; i < 300 && !reaped; ++i) {
      reaped = ::waitpid(pid, nullptr, WNOHANG) == pid;  // it gave up: try another port
      if (!reaped && listening(port_)) {
        pid_ = pid;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    if (!reaped) stop_process(pid);
  }
}

X11vnc::~X11vnc() { stop_process(pid_); }

}  // namespace qfh::testing
