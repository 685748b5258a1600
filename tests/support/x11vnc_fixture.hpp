// x11vnc as a real VNC server for tests: it serves an X display the test started (an Xvfb),
// on a loopback port of its own, optionally with a VNC password and with cursor shapes and
// pointer positions sent to the client. Stopped when dropped.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace qfh::testing {

class X11vnc {
 public:
  struct Options {
    std::optional<std::string> password;  // none: no authentication
    bool cursor = true;                   // cursor shapes and PointerPos updates
  };

  X11vnc(const std::string& display, const Options& o);
  ~X11vnc();
  X11vnc(const X11vnc&) = delete;
  X11vnc& operator=(const X11vnc&) = delete;

  bool running() const { return pid_ > 0; }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace qfh::testing
