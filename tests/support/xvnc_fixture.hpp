// TigerVNC's Xvnc as a real VNC server for tests: an X server of its own on a free display,
// its RFB port on loopback, with the security types, VNC password and X.509 certificate a
// test asks for. Stopped when dropped.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ws_echo_server.hpp"

namespace qfh::testing {

class Xvnc {
 public:
  struct Options {
    std::string security_types = "None";
    std::optional<std::string> password;
    const TestPki* pki = nullptr;
    std::string interface;   // an IPv4 address to listen on; empty: loopback only
    std::uint16_t port = 0;  // 0: a free one
    std::string geometry = "320x240";
    // VeNCrypt Plain logins (TLSPlain, X509Plain): the users let in (-PlainUsers), and root's
    // password, which PAM checks against a shadow file of the server's own in a private mount
    // namespace (needs root; the machine's own accounts stay as they are).
    std::string plain_users;
    std::optional<std::string> root_password;
  };

  explicit Xvnc(const Options& o);
  ~Xvnc();
  Xvnc(const Xvnc&) = delete;
  Xvnc& operator=(const Xvnc&) = delete;

  bool running() const { return pid_ > 0; }
  // Ends the server at once, as a crash would; its clients see their connection cut.
  void kill();
  std::uint16_t port() const { return port_; }
  // The X display (":N") and the server's process, for clients that draw on it and its CPU time.
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }
  // An X client on this display (fixed commands of the tests only).
  std::string x(const std::string& cmd) const;

 private:
  void start(int display, const std::vector<std::string>& extra);

  TempDir dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string display_;
  std::string interface_;
  std::string geometry_;
  std::string shadow_;  // the shadow file the server sees as /etc/shadow; empty: the machine's
};

}  // namespace qfh::testing
