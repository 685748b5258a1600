// RDP servers for tests on loopback: FreeRDP's shadow server on a test's X display (its own
// configuration folder, hence its own certificate), and xrdp whose session is a test Xvnc.
// Each stops when dropped.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ws_echo_server.hpp"

namespace qfh::testing {

class ShadowServer {
 public:
  struct Options {
    std::string display;           // ":N" of the X server to share
    std::string security = "nla";  // "nla", "tls" or "rdp"
    // Accounts for NLA: (user, password, domain or empty).
    std::vector<std::vector<std::string>> accounts;
    // The configuration folder (its certificate with it); a fresh one when empty.
    std::filesystem::path config_home;
    std::uint16_t port = 0;  // 0: a free one
  };

  explicit ShadowServer(const Options& o);
  ~ShadowServer();
  ShadowServer(const ShadowServer&) = delete;
  ShadowServer& operator=(const ShadowServer&) = delete;

  bool running() const { return pid_ > 0; }
  std::uint16_t port() const { return port_; }
  // The server certificate's DER bytes, as the server wrote it (empty before it did).
  std::vector<std::uint8_t> certificate_der() const;
  const std::filesystem::path& config_home() const { return config_home_; }
  void kill_now();
  std::string log() const;

 private:
  TempDir dir_;
  std::filesystem::path config_home_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

class Xrdp {
 public:
  struct Options {
    std::uint16_t vnc_port = 0;  // the Xvnc that serves the session (no password)
    std::string cert_pem;        // the server certificate and key
    std::string key_pem;
  };
  explicit Xrdp(const Options& o);
  ~Xrdp();
  Xrdp(const Xrdp&) = delete;
  Xrdp& operator=(const Xrdp&) = delete;
  bool running() const { return pid_ > 0; }
  std::uint16_t port() const { return port_; }
  std::string log() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace qfh::testing
