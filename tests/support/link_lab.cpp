#include "link_lab.hpp"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "child_process.hpp"

extern char** environ;

namespace qfh::testing {

namespace {

constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kNft = "/usr/sbin/nft";
constexpr const char* kTc = "/usr/sbin/tc";
constexpr const char* kVdePlug = "/usr/bin/vde_plug";
constexpr const char* kWirefilter = "/usr/bin/wirefilter";
constexpr int kFrame = 1514;  // an Ethernet frame at MTU 1500

std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

// Starts `argv` with the given descriptors as its 0, 1 (and 3, 4 when set) and `env` added to
// this process's environment; its standard error discarded when `quiet`. -1 when it did not
// start.
pid_t spawn_with(const std::vector<std::string>& argv, int in, int out, int alt_in, int alt_out,
                 const std::vector<std::string>& env, bool quiet) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  if (out != STDOUT_FILENO) posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  if (quiet) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (alt_in >= 0) posix_spawn_file_actions_adddup2(&actions, alt_in, 3);
  if (alt_out >= 0) posix_spawn_file_actions_adddup2(&actions, alt_out, 4);
  std::vector<std::string> args = argv, vars = env;
  std::vector<char*> cargs, cenv;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  for (char** e = environ; *e; ++e) cenv.push_back(*e);
  for (auto& v : vars) cenv.push_back(v.data());
  cenv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace

std::string describe(const LinkSpec& spec) {
  std::string out = std::to_string(spec.round_trip_ms) + " ms";
  if (spec.jitter_ms) out += " ±" + std::to_string(spec.jitter_ms) + " ms each way";
  if (spec.rate_kbit) {
    out += ", " + (spec.rate_kbit % 1000 ? std::to_string(spec.rate_kbit) + " kbit/s"
                                         : std::to_string(spec.rate_kbit / 1000) + " Mbit/s");
    out += ", " + std::to_string(spec.queue_ms) + " ms queue";
  }
  if (spec.loss_percent > 0) out += ", " + number(spec.loss_percent) + " % loss";
  return out;
}

std::optional<std::string> LinkLab::unavailable_reason() {
  if (auto why = NetnsLab::unavailable_reason()) return why;
  if (::access(kTc, X_OK) != 0) return std::string(kTc) + " is missing (package iproute2)";
  for (const char* tool : {kVdePlug, kWirefilter})
    if (::access(tool, X_OK) != 0) return std::string(tool) + " is missing (package vde2)";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0)
    return "the link lab needs tap devices, and /dev/net/tun cannot be opened";
  return std::nullopt;
}

LinkLab::LinkLab(LinkSpec spec) : spec_(std::move(spec)) {
  if (auto why = unavailable_reason()) {
    error_ = *why;
    return;
  }
  if (!build() || !start_wire()) {
    if (error_.empty()) error_ = "cannot build the link";
    remove();
  }
}

LinkLab::~LinkLab() { remove(); }

void LinkLab::remove() {
  for (pid_t pid : children_) stop_process(pid);
  children_.clear();
  spaces_.remove();
}

bool LinkLab::build() {
  for (const char* r : {"a", "ra", "rb", "b"}) {
    if (!spaces_.add(r)) {
      error_ = "cannot make network namespace " + ns(r);
      return false;
    }
  }
  auto in = [&](const std::string& role, std::vector<std::string> argv,
                const std::string& input = {}) {
    if (spaces_.exec_in(role, argv, input)) return true;
    error_ = "failed in " + role + ":";
    for (const auto& a : argv) error_ += " " + a;
    if (!input.empty()) error_ += "\n" + input;
    return false;
  };
  auto ip = [&](const std::string& role, std::vector<std::string> args) {
    args.insert(args.begin(), kIp);
    return in(role, std::move(args));
  };
  // Links are made inside the namespaces, so no name ever appears in the host's namespace.
  bool good =
      ip("a", {"link", "add", "eth0", "type", "veth", "peer", "name", "la", "netns", ns("ra")}) &&
      ip("b", {"link", "add", "eth0", "type", "veth", "peer", "name", "lb", "netns", ns("rb")}) &&
      ip("ra", {"tuntap", "add", "dev", "wan", "mode", "tap"}) &&
      ip("rb", {"tuntap", "add", "dev", "wan", "mode", "tap"}) &&
      ip("a", {"addr", "add", std::string(kHost) + "/24", "dev", "eth0"}) &&
      ip("ra", {"addr", "add", "10.0.1.1/24", "dev", "la"}) &&
      ip("ra", {"addr", "add", "10.0.0.1/30", "dev", "wan"}) &&
      ip("rb", {"addr", "add", "10.0.0.2/30", "dev", "wan"}) &&
      ip("rb", {"addr", "add", "10.0.2.1/24", "dev", "lb"}) &&
      ip("b", {"addr", "add", std::string(kController) + "/24", "dev", "eth0"});
  for (const auto& [role, dev] : std::vector<std::pair<std::string, std::string>>{{"a", "eth0"},
                                                                                  {"a", "lo"},
                                                                                  {"ra", "la"},
                                                                                  {"ra", "wan"},
                                                                                  {"ra", "lo"},
                                                                                  {"rb", "lb"},
                                                                                  {"rb", "wan"},
                                                                                  {"rb", "lo"},
                                                                                  {"b", "eth0"},
                                                                                  {"b", "lo"}})
    good = good && ip(role, {"link", "set", dev, "up"});
  good = good && ip("a", {"route", "add", "default", "via", "10.0.1.1"}) &&
         ip("b", {"route", "add", "default", "via", "10.0.2.1"}) &&
         ip("ra", {"route", "add", "10.0.2.0/24", "via", "10.0.0.2"}) &&
         ip("rb", {"route", "add", "10.0.1.0/24", "via", "10.0.0.1"});
  for (const char* r : {"ra", "rb"})
    good = good && in(r, {"/usr/sbin/sysctl", "-qw", "net.ipv4.ip_forward=1"});
  if (good && !spec_.congestion_control.empty())
    for (const char* r : {"a", "b", "ra", "rb"}) {
      if (spaces_.exec_in(r, {"/usr/sbin/sysctl", "-qw",
                              "net.ipv4.tcp_congestion_control=" + spec_.congestion_control}))
        continue;
      error_ = "TCP congestion control " + spec_.congestion_control +
               " cannot be chosen in a namespace here (net.ipv4.tcp_allowed_congestion_control)";
      return false;
    }
  if (good && spec_.rate_kbit > 0) {
    // The queue holds `queue_ms` at the rate; the bucket lets two frames through at once, or
    // 2 ms of the rate on a fast link, so the timer's granularity does not cut the rate.
    const long bytes_per_s = static_cast<long>(spec_.rate_kbit) * 125;
    const long burst = std::max<long>(2 * kFrame, bytes_per_s / 500);
    const long limit = std::max<long>(2 * kFrame, bytes_per_s * spec_.queue_ms / 1000);
    for (const char* r : {"ra", "rb"})
      good = good && in(r, {kTc, "qdisc", "replace", "dev", "wan", "root", "tbf", "rate",
                            std::to_string(spec_.rate_kbit) + "kbit", "burst",
                            std::to_string(burst), "limit", std::to_string(limit)});
  }
  if (good && spec_.loss_percent > 0) {
    // A share in 100000 of what each router sends to the wire.
    const long share = std::lround(spec_.loss_percent * 1000);
    const std::string rules =
        "table inet qfhlink {\n  chain forward {\n    type filter hook forward priority 0;\n"
        "    oifname \"wan\" numgen random mod 100000 < " +
        std::to_string(share) + " drop\n  }\n}\n";
    for (const char* r : {"ra", "rb"}) good = good && in(r, {kNft, "-f", "-"}, rules);
  }
  return good;
}

// vde_plug (in ra) <-> wirefilter <-> vde_plug (in rb), joined by pipes: the wirefilter's left
// side is its standard input and output, its right side the descriptors named by
// ALTERNATE_STDIN and ALTERNATE_STDOUT, as VDE's dpipe hands them over.
bool LinkLab::start_wire() {
  int to_filter[2], from_filter[2], to_filter_alt[2], from_filter_alt[2];
  int* pipes[] = {to_filter, from_filter, to_filter_alt, from_filter_alt};
  int made = 0;
  // Each end above 4, so that handing them over as 0, 1, 3 and 4 overwrites none of them.
  for (; made < 4; ++made) {
    int fresh[2];
    if (::pipe2(fresh, O_CLOEXEC) != 0) break;
    for (int end = 0; end < 2; ++end) {
      pipes[made][end] = ::fcntl(fresh[end], F_DUPFD_CLOEXEC, 5);
      ::close(fresh[end]);
    }
    if (pipes[made][0] < 0 || pipes[made][1] < 0) {
      for (int end = 0; end < 2; ++end)
        if (pipes[made][end] >= 0) ::close(pipes[made][end]);
      break;
    }
  }
  auto close_all = [&] {
    for (int i = 0; i < made; ++i) {
      ::close(pipes[i][0]);
      ::close(pipes[i][1]);
    }
  };
  if (made < 4) {
    close_all();
    error_ = "cannot make the wire's pipes";
    return false;
  }
  std::vector<std::string> filter{kWirefilter};
  if (spec_.round_trip_ms > 0) {
    std::string delay = number(spec_.round_trip_ms / 2.0);
    if (spec_.jitter_ms > 0) delay += "+" + std::to_string(spec_.jitter_ms) + "U";
    filter.insert(filter.end(), {"-d", delay});
  }
  const pid_t left = spawn_with({kIp, "netns", "exec", ns("ra"), kVdePlug, "tap://wan"},
                                from_filter[0], to_filter[1], -1, -1, {}, true);
  const pid_t middle =
      spawn_with(filter, to_filter[0], from_filter[1], to_filter_alt[0], from_filter_alt[1],
                 {"ALTERNATE_STDIN=3", "ALTERNATE_STDOUT=4"}, true);
  const pid_t right = spawn_with({kIp, "netns", "exec", ns("rb"), kVdePlug, "tap://wan"},
                                 from_filter_alt[0], to_filter_alt[1], -1, -1, {}, true);
  close_all();
  for (pid_t p : {left, middle, right})
    if (p > 0) children_.push_back(p);
  if (left < 0 || middle < 0 || right < 0) {
    error_ = "cannot start the wire (vde_plug, wirefilter)";
    return false;
  }
  // Both taps have a carrier once their plug holds them.
  for (int i = 0; i < 100; ++i) {
    bool up = true;
    for (const char* r : {"ra", "rb"}) {
      auto shown = spaces_.exec_in(r, {kIp, "link", "show", "wan"});
      up = up && shown && shown->find("LOWER_UP") != std::string::npos;
    }
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  error_ = "the wire's taps got no carrier within 5 s (vde_plug did not attach)";
  return false;
}

pid_t LinkLab::spawn(const std::string& role, const std::vector<std::string>& argv) {
  std::vector<std::string> full{kIp, "netns", "exec", ns(role)};
  full.insert(full.end(), argv.begin(), argv.end());
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = spawn_with(full, null_in, STDOUT_FILENO, -1, -1, {}, false);
  if (null_in >= 0) ::close(null_in);
  if (pid > 0) children_.push_back(pid);
  return pid;
}

void enter_netns(const std::string& netns) {
  const int fd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
  const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) ::close(fd);
  if (!entered) throw std::runtime_error("cannot enter the network namespace " + netns);
}

}  // namespace qfh::testing
