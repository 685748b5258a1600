// coturn's turnserver as a real STUN server for tests: STUN only, no TLS/DTLS, no CLI, on an
// address and free UDP port the test chooses (loopback, or inside a NetnsLab namespace), its
// log captured in a temporary folder; stopped when the fixture is dropped.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qfh::testing {

class TempDir;

class CoturnFixture {
 public:
  // `netns`: the name of a network namespace to start it in (nullopt: this process's one).
  explicit CoturnFixture(std::string address = "127.0.0.1",
                         std::optional<std::string> netns = std::nullopt);
  ~CoturnFixture();
  CoturnFixture(const CoturnFixture&) = delete;
  CoturnFixture& operator=(const CoturnFixture&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& address() const { return address_; }
  std::uint16_t port() const { return port_; }
  std::string log() const;

  static constexpr const char* kProgram = "/usr/bin/turnserver";

 private:
  std::unique_ptr<TempDir> dir_;
  std::string address_;
  std::optional<std::string> netns_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string error_;
};

// A UDP socket made inside the named network namespace (the calling thread stays where it is);
// -1 when the namespace cannot be entered.
int socket_in_netns(const std::string& netns, int family, int type);

}  // namespace qfh::testing
