// A TLS WebSocket server for tests, on loopback: a test CA made at run time, the exact bytes of
// every upgrade request kept, frames sent on connect from a script, then binary and text
// messages echoed, pings answered and closes returned. WsFrame comes from ws_server.hpp.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ws_server.hpp"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace qfh::testing {

// A CA and one server certificate it issued, all PEM.
struct TestPki {
  std::string ca_cert_pem;
  std::string ca_key_pem;
  std::string server_cert_pem;
  std::string server_key_pem;

  // Server certificate for the given DNS names and IP addresses (EC P-256, valid for a day).
  static TestPki generate(const std::vector<std::string>& dns_names,
                          const std::vector<std::string>& ip_addresses);
};

// An OpenSSL server context holding the certificate and key given as PEM; the caller frees it.
ssl_ctx_st* tls_server_context(const std::string& cert_pem, const std::string& key_pem);

// A folder under the system temp folder, removed with everything in it when dropped.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to `name` inside the folder and returns its path.
  std::filesystem::path write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

class WsEchoServer {
 public:
  struct Options {
    std::string address = "127.0.0.1";
    std::vector<WsFrame> greeting;  // sent right after the upgrade, before echoing starts
    bool echo = true;               // send data messages back
  };

  WsEchoServer(const TestPki& pki, Options options);
  ~WsEchoServer();
  WsEchoServer(const WsEchoServer&) = delete;
  WsEchoServer& operator=(const WsEchoServer&) = delete;

  std::uint16_t port() const { return port_; }
  // The exact upgrade requests received so far (up to and including the blank line).
  std::vector<std::string> requests() const;
  // Every frame received from clients, unmasked, in order.
  std::vector<WsFrame> received() const;
  // Waits (bounded by `limit`) until at least `count` frames were received.
  bool wait_for_frames(std::size_t count, std::chrono::milliseconds limit) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace qfh::testing
