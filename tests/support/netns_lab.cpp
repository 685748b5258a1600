#include "netns_lab.hpp"

#include "child_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

extern char** environ;

namespace qfh::testing {

namespace {

constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kNft = "/usr/sbin/nft";

// Namespaces of labs still alive in this process, removed at exit if a lab was not dropped.
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::set<std::string>& registry() {
  static std::set<std::string> names;
  return names;
}

void delete_namespace(const std::string& name) { NetnsLab::run({kIp, "netns", "del", name}); }

void remove_leftovers_at_exit() {
  std::lock_guard lock(registry_mutex());
  for (const auto& n : registry()) delete_namespace(n);
  registry().clear();
}

// Namespaces of earlier test processes that died before they could clean up.
void sweep_dead_processes() {
  DIR* d = ::opendir("/run/netns");
  if (!d) return;
  std::vector<std::string> stale;
  while (auto* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind("qfhlab", 0) != 0) continue;
    const auto dash = name.find('-');
    if (dash == std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::atoi(name.substr(6, dash - 6).c_str()));
    if (pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH)
      stale.push_back(name);
  }
  ::closedir(d);
  for (const auto& n : stale) delete_namespace(n);
}

std::once_flag& sweep_once() {
  static std::once_flag once;
  return once;
}

ino_t netns_inode(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 ? st.st_ino : 0;
}

}  // namespace

std::optional<std::string> NetnsLab::run(const std::vector<std::string>& argv,
                                         const std::string& input) {
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDERR_FILENO);
  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (rc == 0 && !input.empty()) {
    std::size_t off = 0;
    while (off < input.size()) {
      auto n = ::write(in_pipe[1], input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
  }
  ::close(in_pipe[1]);
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = ::read(out_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out_pipe[0]);
  if (rc != 0) return std::nullopt;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

std::optional<std::string> NetnsLab::unavailable_reason() {
  if (::geteuid() != 0)
    return "the network-namespace lab needs root (network namespaces and nftables)";
  if (::access(kIp, X_OK) != 0) return std::string(kIp) + " is missing (package iproute2)";
  if (::access(kNft, X_OK) != 0) return std::string(kNft) + " is missing (package nftables)";
  return std::nullopt;
}

LabNamespaces::LabNamespaces() {
  static std::atomic<int> counter{0};
  std::call_once(sweep_once(), [] {
    sweep_dead_processes();
    std::atexit(remove_leftovers_at_exit);
  });
  prefix_ = "qfhlab" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-";
}

bool LabNamespaces::add(const std::string& role) {
  if (!NetnsLab::run({kIp, "netns", "add", name(role)})) return false;
  made_.push_back(name(role));
  std::lock_guard lock(registry_mutex());
  registry().insert(name(role));
  return true;
}

std::optional<std::string> LabNamespaces::exec_in(const std::string& role,
                                                  const std::vector<std::string>& argv,
                                                  const std::string& input) const {
  std::vector<std::string> full{kIp, "netns", "exec", name(role)};
  full.insert(full.end(), argv.begin(), argv.end());
  return NetnsLab::run(full, input);
}

void LabNamespaces::remove() {
  for (const auto& n : made_) {
    delete_namespace(n);
    std::lock_guard lock(registry_mutex());
    registry().erase(n);
  }
  made_.clear();
}

std::string NetnsLab::ns(const std::string& role) const { return spaces_.name(role); }

bool NetnsLab::exec_in(const std::string& role, const std::vector<std::string>& argv) {
  if (spaces_.exec_in(role, argv)) return true;
  if (error_.empty()) error_ = "failed in " + role + ":";
  for (const auto& a : argv) error_ += " " + a;
  return false;
}

bool NetnsLab::nft_in(const std::string& role, const std::string& rules) {
  if (spaces_.exec_in(role, {kNft, "-f", "-"}, rules)) return true;
  if (error_.empty()) error_ = "nft failed in " + role + " for:\n" + rules;
  return false;
}

NetnsLab::NetnsLab(LabOptions options) {
  if (auto why = unavailable_reason()) {
    error_ = *why;
    return;
  }
  std::vector<std::string> roles{"pub", "ra", "rb", "a", "b"};
  if (options.second_host_on_lan_a) roles.push_back("a2");
  for (const auto& r : roles) {
    if (!spaces_.add(r)) {
      error_ = "cannot make network namespace " + ns(r);
      remove();
      return;
    }
  }
  auto ip = [&](const std::string& role, std::vector<std::string> args) {
    std::vector<std::string> full{kIp, "-n", ns(role)};
    full.insert(full.end(), args.begin(), args.end());
    if (run(full)) return true;
    if (error_.empty()) {
      error_ = "ip failed in " + role + ":";
      for (const auto& a : args) error_ += " " + a;
    }
    return false;
  };
  // Links are made inside the namespaces, so no name ever appears in the host's namespace.
  bool good =
      ip("pub", {"link", "add", "pa", "type", "veth", "peer", "name", "wan", "netns", ns("ra")}) &&
      ip("pub", {"link", "add", "pb", "type", "veth", "peer", "name", "wan", "netns", ns("rb")}) &&
      ip("ra", {"link", "add", "br0", "type", "bridge"}) &&
      ip("rb", {"link", "add", "br0", "type", "bridge"}) &&
      ip("ra", {"link", "add", "la", "type", "veth", "peer", "name", "eth0", "netns", ns("a")}) &&
      ip("rb", {"link", "add", "lb", "type", "veth", "peer", "name", "eth0", "netns", ns("b")}) &&
      ip("ra", {"link", "set", "la", "master", "br0"}) &&
      ip("rb", {"link", "set", "lb", "master", "br0"});
  if (good && options.second_host_on_lan_a)
    good = ip("ra",
              {"link", "add", "la2", "type", "veth", "peer", "name", "eth0", "netns", ns("a2")}) &&
           ip("ra", {"link", "set", "la2", "master", "br0"}) &&
           ip("ra", {"link", "set", "la2", "up"}) &&
           ip("a2", {"addr", "add", std::string(kHostA2) + "/24", "dev", "eth0"}) &&
           ip("a2", {"link", "set", "eth0", "up"}) && ip("a2", {"link", "set", "lo", "up"}) &&
           ip("a2", {"route", "add", "default", "via", "10.0.1.1"});
  good = good && ip("pub", {"addr", "add", std::string(kPublic) + "/24", "dev", "pa"}) &&
         ip("pub", {"addr", "add", "203.0.113.1/24", "dev", "pb"}) &&
         ip("ra", {"addr", "add", std::string(kRouterAWan) + "/24", "dev", "wan"}) &&
         ip("rb", {"addr", "add", std::string(kRouterBWan) + "/24", "dev", "wan"}) &&
         ip("ra", {"addr", "add", "10.0.1.1/24", "dev", "br0"}) &&
         ip("rb", {"addr", "add", "10.0.2.1/24", "dev", "br0"}) &&
         ip("a", {"addr", "add", std::string(kHostA) + "/24", "dev", "eth0"}) &&
         ip("b", {"addr", "add", std::string(kHostB) + "/24", "dev", "eth0"});
  for (const auto& [role, dev] : std::vector<std::pair<std::string, std::string>>{{"pub", "pa"},
                                                                                  {"pub", "pb"},
                                                                                  {"ra", "wan"},
                                                                                  {"rb", "wan"},
                                                                                  {"ra", "br0"},
                                                                                  {"rb", "br0"},
                                                                                  {"ra", "la"},
                                                                                  {"rb", "lb"},
                                                                                  {"a", "eth0"},
                                                                                  {"b", "eth0"},
                                                                                  {"pub", "lo"},
                                                                                  {"ra", "lo"},
                                                                                  {"rb", "lo"},
                                                                                  {"a", "lo"},
                                                                                  {"b", "lo"}})
    good = good && ip(role, {"link", "set", dev, "up"});
  good = good && ip("ra", {"route", "add", "default", "via", kPublic}) &&
         ip("rb", {"route", "add", "default", "via", "203.0.113.1"}) &&
         ip("a", {"route", "add", "default", "via", "10.0.1.1"}) &&
         ip("b", {"route", "add", "default", "via", "10.0.2.1"});
  for (const char* r : {"pub", "ra", "rb"})
    good = good && exec_in(r, {"/usr/sbin/sysctl", "-qw", "net.ipv4.ip_forward=1"});

  auto router_rules = [&](NatMode mode, bool forward_inbound, const char* host) {
    std::string rules =
        "table ip nat {\n  chain postrouting {\n    type nat hook postrouting priority srcnat;\n";
    rules += std::string("    oifname \"wan\" masquerade") +
             (mode == NatMode::Symmetric ? " random,fully-random" : "") + "\n  }\n";
    if (forward_inbound)
      rules +=
          std::string("  chain prerouting {\n    type nat hook prerouting priority dstnat;\n") +
          "    iifname \"wan\" meta l4proto udp dnat to " + host + "\n  }\n";
    rules += "}\n";
    // Unsolicited UDP for the router itself is dropped before conntrack keeps an entry for it.
    rules +=
        "table inet filter {\n  chain input {\n    type filter hook input priority 0;\n"
        "    iifname \"wan\" meta l4proto udp drop\n  }\n}\n";
    return rules;
  };
  good = good && nft_in("ra", router_rules(options.nat_a, false, kHostA)) &&
         nft_in("rb", router_rules(options.nat_b, options.forward_inbound_b, kHostB)) &&
         nft_in("pub",
                "table inet lab {\n  chain forward {\n    type filter hook forward priority 0;\n  "
                "}\n}\n");
  if (!good) {
    if (error_.empty()) error_ = "cannot build the lab";
    remove();
  }
}

NetnsLab::~NetnsLab() { remove(); }

void NetnsLab::remove() {
  for (pid_t pid : children_) stop_process(pid);
  children_.clear();
  spaces_.remove();
}

bool NetnsLab::drop_udp_between_routers() {
  return nft_in("pub",
                "add rule inet lab forward iifname \"pa\" oifname \"pb\" meta l4proto udp drop\n"
                "add rule inet lab forward iifname \"pb\" oifname \"pa\" meta l4proto udp drop\n");
}

bool NetnsLab::set_loss_percent(int percent) {
  return nft_in("pub", "add rule inet lab forward meta l4proto udp numgen random mod 100 < " +
                           std::to_string(percent) + " drop\n");
}

bool NetnsLab::set_rate_towards_b(std::optional<int> kbit) {
  if (!kbit) return exec_in("pub", {"/usr/sbin/tc", "qdisc", "del", "dev", "pb", "root"});
  return exec_in("pub", {"/usr/sbin/tc", "qdisc", "replace", "dev", "pb", "root", "tbf", "rate",
                         std::to_string(*kbit) + "kbit", "burst", "16kb", "latency", "200ms"});
}

pid_t NetnsLab::spawn(const std::string& role, const std::vector<std::string>& argv) {
  std::vector<std::string> full{kIp, "netns", "exec", ns(role)};
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> cargs;
  for (auto& a : full) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  children_.push_back(pid);
  return pid;
}

NetnsThread::NetnsThread(const std::string& netns) : work_(boost::asio::make_work_guard(io_)) {
  const ino_t own = netns_inode("/proc/self/ns/net");
  std::promise<bool> entered;
  auto result = entered.get_future();
  thread_ = std::thread([this, netns, own, &entered] {
    bool ok = false;
    int fd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ok = ::setns(fd, CLONE_NEWNET) == 0;
      ::close(fd);
    }
    const ino_t now = netns_inode("/proc/thread-self/ns/net");
    entered.set_value(ok && now != 0 && now != own);
    io_.run();
  });
  in_namespace_ = result.get();
}

NetnsThread::~NetnsThread() {
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace qfh::testing
