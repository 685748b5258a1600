// OpenSSH's sshd as a real SSH server for tests: started in the foreground on a free loopback
// port with a host key, a configuration and authorised keys of its own in a temporary folder.
// It runs in a private mount namespace (a fresh /run for its privilege-separation folder, and a
// shadow and a passwd file of its own, in which root's home is an empty folder of the fixture), so
// nothing on the machine changes. Needs root.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qfh::testing {

class TempDir;

class SshdFixture {
 public:
  struct Options {
    std::string host_key_type = "ed25519";  // as ssh-keygen -t takes it
    // DEBUG3 logs every packet; INFO is the quietest that still says "Server listening".
    std::string log_level = "DEBUG3";
    bool sftp = false;  // serves the sftp subsystem (internal-sftp), which scp uses by default
    int host_keys = 1;  // host key pairs made at the start; the first is served
    // The address it listens on (one of this network namespace's own).
    std::string listen_address = "127.0.0.1";
  };
  SshdFixture() : SshdFixture(Options{}) {}
  explicit SshdFixture(Options options);  // starts it; check ok() before use
  ~SshdFixture();
  SshdFixture(const SshdFixture&) = delete;
  SshdFixture& operator=(const SshdFixture&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& dir() const;
  // The user every login is for, and root's password inside the server's namespace.
  static constexpr const char* kUser = "root";
  static constexpr const char* kPassword = "quill-test-pw";

  // Makes a client key pair with ssh-keygen ("" = no passphrase) and, when `authorise`,
  // adds its public half to the server's authorised keys. Answers the private key's path.
  std::filesystem::path make_client_key(const std::string& name, const std::string& type,
                                        const std::string& passphrase, bool authorise);
  std::filesystem::path host_public_key() const;
  // The public half of host key `index` (0 is the first), and serving that key from now on:
  // sshd reloads its configuration (SIGHUP) on the same port; false when it did not come back.
  std::filesystem::path host_public_key(int index) const;
  bool use_host_key(int index);
  // sshd's own log (at the options' LogLevel).
  std::string log() const;
  // Waits (at most `seconds`) until the log contains `text`.
  bool wait_for_log(const std::string& text, double seconds = 5.0) const;

  // Every process serving a connection (the listener's descendants).
  std::vector<pid_t> connection_processes() const;
  void signal_connections(int signal) const;

  static constexpr const char* kProgram = "/usr/sbin/sshd";

 private:
  std::unique_ptr<TempDir> dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string error_;
  std::string config_;  // sshd_config without its HostKey line
  int host_keys_ = 1;
  std::string address_;  // the listen address
};

// Runs a program with an argument vector (no shell) and waits at most `limit`; its exit code,
// or -1 (also when it was stopped at the limit). Standard output and error go to `output`
// when given.
int run_program(const std::vector<std::string>& args, std::string* output = nullptr,
                std::chrono::seconds limit = std::chrono::seconds(30));

}  // namespace qfh::testing
