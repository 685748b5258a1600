#include "qfh/rendezvous/local_addresses.hpp"

#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace qfh::rendezvous {
namespace {

namespace ip = boost::asio::ip;

ip::address addr(const char* text) { return ip::make_address(text); }

TEST(IsLanAddress, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"10.0.0.1", true},
      {"10.255.255.255", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.15.255.255", false},
      {"172.32.0.1", false},
      {"192.168.1.5", true},
      {"192.169.0.1", false},
      {"169.254.3.4", true},
      {"169.253.0.1", false},
      {"100.64.0.1", false},
      {"127.0.0.1", false},
      {"8.8.8.8", false},
      {"0.0.0.0", false},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"fd00::1", true},
      {"fc00::1", true},
      {"fe00::1", false},
      {"2001:db8::1", false},
      {"::1", false},
      {"::", false},
      {"::ffff:192.168.1.5", true},
      {"::ffff:8.8.8.8", false},
      {"::192.168.1.5", false},
      {"::ffff:172.20.0.1", true},
  };
  for (auto [text, lan] : cases) EXPECT_EQ(is_lan_address(addr(text)), lan) << text;
}

TEST(LocalAddresses, Selection) {
  using S = OperStatus;
  struct Case {
    const char* what;
    std::optional<ip::address_v4> route;
    std::vector<EnumeratedAddress> enumerated;
    std::vector<const char*> expected;
  };
  const auto v4 = [](const char* t) { return std::optional(ip::make_address_v4(t)); };
  const Case cases[] = {
      {"default route first, then adapter order, duplicate skipped",
       v4("192.168.1.20"),
       {{addr("10.8.0.2"), S::Up}, {addr("192.168.1.20"), S::Up}},
       {"192.168.1.20", "10.8.0.2"}},
      {"only a public address", v4("203.0.113.5"), {{addr("203.0.113.5"), S::Up}}, {}},
      {"unique local kept, global dropped",
       std::nullopt,
       {{addr("fd12:3456::1"), S::Up}, {addr("2001:db8::1"), S::Up}},
       {"fd12:3456::1"}},
      {"down adapter dropped unless it is the default route",
       v4("192.168.5.7"),
       {{addr("192.168.5.7"), S::Down}, {addr("192.168.6.1"), S::Down}},
       {"192.168.5.7"}},
      {"169.254 default route listed", v4("169.254.3.4"), {}, {"169.254.3.4"}},
      {"nothing at all", std::nullopt, {}, {}},
      {"same address on two adapters",
       std::nullopt,
       {{addr("10.0.0.5"), S::Up}, {addr("10.0.0.5"), S::Dormant}},
       {"10.0.0.5"}},
      {"statuses",
       std::nullopt,
       {{addr("10.0.0.1"), S::Up},
        {addr("10.0.0.2"), S::Testing},
        {addr("10.0.0.3"), S::Dormant},
        {addr("10.0.0.4"), S::Unknown},
        {addr("10.0.0.5"), S::Down},
        {addr("10.0.0.6"), S::NotPresent},
        {addr("10.0.0.7"), S::LowerLayerDown}},
       {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}},
      {"loopback, mapped and IPv6 link-local do not count here",
       std::nullopt,
       {{addr("127.0.0.1"), S::Up},
        {addr("::1"), S::Up},
        {addr("::ffff:10.0.0.1"), S::Up},
        {addr("fe80::1"), S::Up}},
       {}},
  };
  for (const auto& c : cases) {
    std::vector<ip::address> expected;
    for (auto* e : c.expected) expected.push_back(addr(e));
    EXPECT_EQ(select_local_addresses(c.route, c.enumerated), expected) << c.what;
  }
}

// The machine's own view, from getifaddrs, of the addresses of adapters that are up and running.
std::vector<ip::address> running_interface_addresses() {
  std::vector<ip::address> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_RUNNING) == 0)
      continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      out.emplace_back(
          ip::address_v4(ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
      out.emplace_back(ip::address_v6(b));
    }
  }
  ::freeifaddrs(list);
  return out;
}

TEST(LocalAddresses, ThisMachine) {
  const auto all = running_interface_addresses();
  const auto route = default_route_address();
  if (route) {
    EXPECT_FALSE(route->is_loopback());
    EXPECT_NE(std::find(all.begin(), all.end(), ip::address(*route)), all.end())
        << route->to_string();
  }
  const auto local = local_addresses();
  for (std::size_t i = 0; i < local.size(); ++i) {
    const auto& a = local[i];
    EXPECT_FALSE(a.is_loopback()) << a.to_string();
    EXPECT_TRUE(is_lan_address(a)) << a.to_string();
    EXPECT_FALSE(a.is_v6() && a.to_v6().is_link_local()) << a.to_string();
    EXPECT_EQ(std::count(local.begin(), local.end(), a), 1) << a.to_string();
    if (i == 0 && route && is_lan_address(*route)) {
      EXPECT_EQ(a, ip::address(*route));
    }
  }
  // Every private IPv4 and unique-local IPv6 address of a running adapter is listed.
  for (const auto& a : all) {
    const bool own_lan = a.is_v4() ? is_lan_address(a) && !(a.to_v4().to_bytes()[0] == 169)
                                   : (a.to_v6().to_bytes()[0] & 0xFE) == 0xFC;
    if (own_lan) {
      EXPECT_NE(std::find(local.begin(), local.end(), a), local.end()) << a.to_string();
    }
  }
}

// Runs `setup` (ip commands) in a fresh network namespace of a child process and answers what
// default_route_address and local_addresses give there, as "route|a,b,..."; empty when the
// machine cannot make namespaces (the caller skips).
std::string in_network_namespace(const std::vector<std::string>& setup, std::string& failure) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    if (::unshare(CLONE_NEWNET) != 0) {
      out = "skip";
    } else {
      for (const auto& cmd : setup) {
        if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
          out = "failed: " + cmd;
          break;
        }
      }
      if (out.empty()) {
        auto route = default_route_address();
        out = route ? route->to_string() : "none";
        out += "|";
        bool first = true;
        for (const auto& a : local_addresses()) {
          if (!first) out += ",";
          out += a.to_string();
          first = false;
        }
      }
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  for (int i = 0; i < 200; ++i) {  // at most ~20 s
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(fds[0], buf, sizeof(buf));
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (text == "skip") return {};
  if (text.starts_with("failed: ")) {
    failure = text;
    return {};
  }
  return text;
}

// Real adapters in a network namespace: veth pairs, one of them down, one with its peer down.
TEST(LocalAddresses, AdaptersInANamespace) {
  if (std::system("command -v ip >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ip command";
  struct Case {
    const char* what;
    std::vector<std::string> setup;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no network at all", {}, "none|"},
      {"adapters in order, default route first",
       {"ip link set lo up", "ip link add a0 type veth peer name a1", "ip link set a1 up",
        "ip link set a0 up", "ip addr add 10.8.0.2/24 dev a0", "ip addr add 10.0.0.5/8 dev a0",
        "ip addr add 169.254.9.9/16 dev a0", "ip link add b0 type veth peer name b1",
        "ip link set b1 up", "ip link set b0 up", "ip addr add 192.168.1.20/24 dev b0",
        "ip addr add 10.0.0.5/8 dev b0", "ip addr add fd12:3456::1/64 dev b0 nodad",
        "ip addr add 2001:db8::1/64 dev b0 nodad", "ip route add default via 192.168.1.1 dev b0",
        // down: its own link is down, or its peer's
        "ip link add c0 type veth peer name c1", "ip addr add 192.168.5.7/24 dev c0",
        "ip link add d0 type veth peer name d1", "ip link set d0 up",
        "ip addr add 192.168.6.6/24 dev d0", "ip addr add fd00:6::6/64 dev d0 nodad"},
       "192.168.1.20|192.168.1.20,10.8.0.2,10.0.0.5,fd12:3456::1"},
      {"a link-local default route",
       {"ip link add a0 type veth peer name a1", "ip link set a1 up", "ip link set a0 up",
        "ip addr add 169.254.3.4/16 dev a0", "ip addr add 169.254.8.8/16 dev a0",
        "ip route add default via 169.254.0.1 dev a0"},
       "169.254.3.4|169.254.3.4"},
      {"only a public address",
       {"ip link add a0 type veth peer name a1", "ip link set a1 up", "ip link set a0 up",
        "ip addr add 203.0.113.5/24 dev a0", "ip route add default via 203.0.113.1 dev a0"},
       "203.0.113.5|"},
  };
  for (const auto& c : cases) {
    std::string failure;
    const std::string got = in_network_namespace(c.setup, failure);
    ASSERT_TRUE(failure.empty()) << failure;
    if (got.empty()) GTEST_SKIP() << "network namespaces are not available here";
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

}  // namespace
}  // namespace qfh::rendezvous
