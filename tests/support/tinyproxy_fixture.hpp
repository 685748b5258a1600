// tinyproxy as a real HTTP CONNECT proxy for tests: started in the foreground on a free
// loopback port with a generated configuration, stopped when the fixture is dropped.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace qfh::testing {

class TempDir;

class TinyproxyFixture {
 public:
  TinyproxyFixture();  // starts it; check ok() before use
  ~TinyproxyFixture();
  TinyproxyFixture(const TinyproxyFixture&) = delete;
  TinyproxyFixture& operator=(const TinyproxyFixture&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::uint16_t port() const { return port_; }
  // tinyproxy's own log, for failure messages.
  std::string log() const;

  static constexpr const char* kProgram = "/usr/bin/tinyproxy";

 private:
  std::unique_ptr<TempDir> dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string error_;
};

}  // namespace qfh::testing
