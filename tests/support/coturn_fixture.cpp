#include "coturn_fixture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "ws_echo_server.hpp"

extern char** environ;

namespace qfh::testing {

namespace {

constexpr int kReadyAttempts = 200;  // 200 x 25 ms
constexpr int kReadyPollMs = 25;
constexpr const char* kIpProgram = "/usr/sbin/ip";

// The address with a port, as a sockaddr of its family; false when it does not parse.
bool make_sockaddr(const std::string& address, std::uint16_t port, sockaddr_storage& out,
                   socklen_t& len) {
  std::memset(&out, 0, sizeof out);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

int udp_socket(const std::optional<std::string>& netns, int family) {
  if (netns) return socket_in_netns(*netns, family, SOCK_DGRAM);
  return ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

std::uint16_t free_udp_port(const std::string& address, const std::optional<std::string>& netns) {
  sockaddr_storage sa;
  socklen_t len = 0;
  if (!make_sockaddr(address, 0, sa, len)) return 0;
  int fd = udp_socket(netns, sa.ss_family);
  if (fd < 0) return 0;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
    port = ntohs(sa.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&sa)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port);
  ::close(fd);
  return port;
}

// Whether a STUN Binding request to the server gets any answer within one poll.
bool answers_stun(int fd, const sockaddr_storage& to, socklen_t len) {
  const std::uint8_t request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1,  2,
                                    3,    4,    5,    6,    7,    8,    9,    10,   11, 12};
  if (::sendto(fd, request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&to), len) < 0)
    return false;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, kReadyPollMs) <= 0) return false;
  std::uint8_t buf[512];
  return ::recv(fd, buf, sizeof buf, 0) >= 20;
}

}  // namespace

int socket_in_netns(const std::string& netns, int family, int type) {
  int fd = -1;
  std::thread t([&] {
    int ns = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) return;
    // Only this helper thread moves; the socket stays in the namespace it was made in.
    if (::setns(ns, CLONE_NEWNET) == 0) fd = ::socket(family, type | SOCK_CLOEXEC, 0);
    ::close(ns);
  });
  t.join();
  return fd;
}

CoturnFixture::CoturnFixture(std::string address, std::optional<std::string> netns)
    : dir_(std::make_unique<TempDir>()), address_(std::move(address)), netns_(std::move(netns)) {
  if (::access(kProgram, X_OK) != 0) {
    error_ = std::string(kProgram) + " is not installed (package coturn)";
    return;
  }
  port_ = free_udp_port(address_, netns_);
  if (port_ == 0) {
    error_ = "no free UDP port on " + address_;
    return;
  }
  const std::string log_path = (dir_->path() / "turnserver.log").string();
  std::vector<std::string> args;
  if (netns_) args = {kIpProgram, "netns", "exec", *netns_};
  for (const char* a : {kProgram, "-n", "--stun-only", "--no-tls", "--no-dtls", "--no-cli",
                        "--no-tcp", "--simple-log", "--no-stdout-log"})
    args.emplace_back(a);
  args.insert(args.end(),
              {"--listening-ip", address_, "--listening-port", std::to_string(port_), "--log-file",
               log_path, "--pidfile", (dir_->path() / "turnserver.pid").string(), "--userdb",
               (dir_->path() / "turndb").string()});

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::string out_path = (dir_->path() / "stdout.log").string();
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    error_ = "cannot start turnserver";
    return;
  }

  sockaddr_storage to;
  socklen_t len = 0;
  make_sockaddr(address_, port_, to, len);
  int probe = udp_socket(netns_, to.ss_family);
  if (probe < 0) {
    error_ = "cannot make a probe socket";
    return;
  }
  for (int i = 0; i < kReadyAttempts; ++i) {
    if (answers_stun(probe, to, len)) {
      ::close(probe);
      return;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      ::close(probe);
      error_ = "turnserver exited at start: " + log();
      return;
    }
  }
  ::close(probe);
  error_ = "turnserver did not answer STUN: " + log();
}

CoturnFixture::~CoturnFixture() { stop_process(pid_); }

std::string CoturnFixture::log() const {
  std::string text;
  for (const char* name : {"stdout.log", "turnserver.log"}) {
    std::ifstream f(dir_->path() / name);
    text += std::string(std::istreambuf_iterator<char>(f), {});
  }
  return text;
}

}  // namespace qfh::testing
