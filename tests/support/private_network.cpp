#include "private_network.hpp"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "netns_lab.hpp"

namespace qfh::testing {

namespace {
constexpr const char* kIp = "/usr/sbin/ip";
}

std::optional<std::string> run_in_private_network(const std::vector<std::string>& addresses,
                                                  const std::function<void()>& body) {
  if (::geteuid() != 0) return "a private network namespace needs root";
  if (::access(kIp, X_OK) != 0) return std::string(kIp) + " is missing (package iproute2)";
  std::optional<std::string> failure;
  std::thread side([&] {
    // The namespace is this thread's alone: the rest of the process stays where it was.
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    if (!NetnsLab::run({kIp, "link", "set", "lo", "up"})) {
      failure = "cannot bring lo up";
      return;
    }
    for (const auto& a : addresses) {
      if (!NetnsLab::run({kIp, "addr", "add", a, "dev", "lo"})) {
        failure = "cannot add " + a + " to lo";
        return;
      }
    }
    body();
  });
  side.join();
  return failure;
}

}  // namespace qfh::testing
