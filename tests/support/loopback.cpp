#include "loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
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
