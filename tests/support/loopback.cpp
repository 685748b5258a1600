#include "loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace qfh::testing {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

SilentListener::SilentListener(int backlog) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  ::listen(fd_, backlog);
}

SilentListener::~SilentListener() {
  if (accepted_ >= 0) ::close(accepted_);
  ::close(fd_);
}

bool SilentListener::accept_one(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  if (accepted_ >= 0) ::close(accepted_);
  accepted_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  return accepted_ >= 0;
}

bool SilentListener::peer_closed_within(std::chrono::milliseconds limit) {
  if (accepted_ < 0) return false;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{accepted_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    char byte = 0;
    const ssize_t n = ::recv(accepted_, &byte, 1, 0);
    if (n <= 0) return true;  // the end of the stream, or a reset
  }
}

namespace {

// Ports below the kernel's range for outgoing connections (32768 and up), so that no connection
// opened meanwhile takes one by chance; the system tests' own picks lie above 20000.
constexpr std::uint16_t kFirstPort = 10000;
constexpr std::uint16_t kPortCount = 10000;

bool bindable(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a = loopback(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::uint16_t free_port() {
  // A lock file per port, held until this process ends: a test that picks here never gets a
  // port another test process picked and is about to hand to its server.
  static std::mutex mutex;
  static std::vector<int> held;
  static const std::string folder = [] {
    std::string f = "/tmp/qfh-test-ports";
    ::mkdir(f.c_str(), 01777);
    return f;
  }();
  std::lock_guard lock(mutex);
  static std::mt19937 random(std::random_device{}());
  const std::uint16_t start = static_cast<std::uint16_t>(random() % kPortCount);
  for (std::uint16_t i = 0; i < kPortCount; ++i) {
    const std::uint16_t port = kFirstPort + (start + i) % kPortCount;
    const std::string file = folder + "/" + std::to_string(port);
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !bindable(port)) {
      ::close(fd);
      continue;
    }
    held.push_back(fd);
    return port;
  }
  return 0;
}

bool listening(std::uint16_t port) { return listening_at("127.0.0.1", port); }

bool listening_at(const char* ipv4, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a = loopback(port);
  if (::inet_pton(AF_INET, ipv4, &a.sin_addr) != 1) {
    ::close(fd);
    return false;
  }
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace qfh::testing
