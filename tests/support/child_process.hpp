// Starting and ending a test server the test started.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qfh::testing {

// SIGTERM, then at most 2 s for it to exit, then SIGKILL; always reaped. Nothing for pid <= 0.
void stop_process(pid_t pid);

// Starts the server `args(port)` names (its output discarded) on a free loopback port and
// waits, at most 15 s, until that port answers. A server that exits first (the port was taken
// meanwhile) is tried again on another port, four times at most. The server's process and
// `port` set, or -1.
pid_t start_on_free_port(const std::function<std::vector<std::string>(std::uint16_t)>& args,
                         std::uint16_t& port);

// A server the test started on a loopback port of its own (start_on_free_port); stopped when
// dropped.
class PortServer {
 public:
  PortServer() = default;
  ~PortServer() { stop_process(pid_); }
  PortServer(const PortServer&) = delete;
  PortServer& operator=(const PortServer&) = delete;

  bool running() const { return pid_ > 0; }
  std::uint16_t port() const { return port_; }

 protected:
  void start(const std::function<std::vector<std::string>(std::uint16_t)>& args) {
    pid_ = start_on_free_port(args, port_);
  }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// Starts `args` as a client of the X display `display` (":N"), its output discarded; its
// process, or -1.
pid_t start_x_client(const std::string& display, const std::vector<std::string>& args);

// Runs the shell command `cmd` (fixed commands of the tests only) as a client of `display`;
// its standard output and error.
std::string x_command(const std::string& display, const std::string& cmd);

}  // namespace qfh::testing
