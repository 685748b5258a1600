#include "x0vncserver_fixture.hpp"

namespace qfh::testing {

X0vncserver::X0vncserver(const std::string& display) {
  // The program itself: the package's x0vncserver command is a wrapper that daemonises.
  start([&](std::uint16_t port) {
    return std::vector<std::string>{"X0tigervnc",     "-display", display,
                                    "-localhost=1",   "-rfbport", std::to_string(port),
                                    "-SecurityTypes", "None",     "-AlwaysShared=1"};
  });
}

}  // namespace qfh::testing
