// TigerVNC's x0vncserver as a real VNC server for tests: it serves an X display the test
// started (an Xvfb) on a loopback port of its own, without authentication, and types each
// keysym a client sends as exactly that character. Stopped when dropped.
#pragma once
#include <string>

#include "child_process.hpp"

namespace qfh::testing {

class X0vncserver : public PortServer {
 public:
  explicit X0vncserver(const std::string& display);
};

}  // namespace qfh::testing
