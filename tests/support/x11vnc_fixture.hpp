// x11vnc as a real VNC server for tests: it serves an X display the test started (an Xvfb),
// on a loopback port of its own, optionally with a VNC password and with cursor shapes and
// pointer positions sent to the client. Stopped when dropped.
#pragma once
#include <optional>
#include <string>

#include "child_process.hpp"

namespace qfh::testing {

class X11vnc : public PortServer {
 public:
  struct Options {
    std::optional<std::string> password;  // none: no authentication
    bool cursor = true;                   // cursor shapes and PointerPos updates
  };

  X11vnc(const std::string& display, const Options& o);
};

}  // namespace qfh::testing
