// A slow link between two network namespaces (root only), for tests and benchmarks that need a
// real round trip, jitter, bottleneck and loss:
//
//   host "a" 10.0.1.2 -- router "ra" == the wire == router "rb" -- controller "b" 10.0.2.2
//
// The wire is two tap devices ("wan" in each router) joined by VDE's `vde_plug`s and a
// `wirefilter` between them, which holds each frame for half the round trip (plus a uniform
// jitter, order kept). Each router's way out to the wire is a token bucket (tbf) at the link's
// rate with a queue of `queue_ms` at that rate, the buffer of a home router's uplink, and an
// nftables rule there drops the given share of what it forwards. The bottleneck sits in the
// routers, not in the namespaces of the programs, so the senders' own TCP stacks meet the
// queue as they would behind a real router. The endpoints' TCP uses `congestion_control`
// (loss-based "reno" by default, the kind that fills a router's buffer as most desktops' does),
// and so does a server run in a router's namespace.
//
//   if (auto why = LinkLab::unavailable_reason()) GTEST_SKIP() << *why;
//   LinkLab lab({.round_trip_ms = 40, .rate_kbit = 5000, .queue_ms = 400});
//   NetnsThread controller(lab.ns("b"));
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "netns_lab.hpp"

namespace qfh::testing {

struct LinkSpec {
  int round_trip_ms = 40;
  int jitter_ms = 0;        // each way: the delay is drawn from [delay - jitter, delay + jitter]
  int rate_kbit = 0;        // each way; 0 leaves the link unshaped
  int queue_ms = 400;       // the bottleneck's buffer, as time at its rate
  double loss_percent = 0;  // each way
  std::string congestion_control = "reno";  // empty: the namespaces' default
};

// The link in words, as tests and the bench print it: "40 ms, 5 Mbit/s, 400 ms queue".
std::string describe(const LinkSpec& spec);

class LinkLab {
 public:
  static constexpr const char* kHost = "10.0.1.2";
  static constexpr const char* kController = "10.0.2.2";
  // Router "rb" on the controller's LAN: a server there (a relay) is reached by the host
  // across the link and by the controller next to it.
  static constexpr const char* kControllerRouter = "10.0.2.1";

  // Why no link can be made here (not root, a tool missing); nullopt when it can.
  static std::optional<std::string> unavailable_reason();

  explicit LinkLab(LinkSpec spec);
  ~LinkLab();
  LinkLab(const LinkLab&) = delete;
  LinkLab& operator=(const LinkLab&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const LinkSpec& spec() const { return spec_; }
  // The namespace name of "a" (host), "b" (controller), "ra" or "rb".
  std::string ns(const std::string& role) const { return spaces_.name(role); }

  // A child process inside a namespace, stopped with the lab.
  pid_t spawn(const std::string& role, const std::vector<std::string>& argv);

 private:
  bool build();
  bool start_wire();
  void remove();

  LinkSpec spec_;
  LabNamespaces spaces_;
  std::vector<pid_t> children_;
  std::string error_;
};

// Moves the calling thread into `netns`; throws std::runtime_error when it cannot.
void enter_netns(const std::string& netns);

// Runs `fn` on a thread of its own that moved into the network namespace `netns` first: the
// sockets it makes, the threads and processes it starts live there. Its result, or the
// exception it threw (also when the namespace could not be entered).
template <class F>
auto run_in_netns(const std::string& netns, F fn) {
  return std::async(std::launch::async, [netns, fn = std::move(fn)]() mutable {
    enter_netns(netns);
    return fn();
  });
}
}  // namespace qfh::testing
