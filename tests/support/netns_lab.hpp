// A network lab in Linux network namespaces for peer-to-peer tests (root only):
//
//   public "pub" 198.51.100.1 (pa) / 203.0.113.1 (pb): the internet, where coturn runs
//   router "ra": wan 198.51.100.2, LAN bridge 10.0.1.1/24 -> host "a" 10.0.1.2 (and "a2" 10.0.1.3)
//   router "rb": wan 203.0.113.2, LAN bridge 10.0.2.1/24 -> host "b" 10.0.2.2
//
// Each router NATs its LAN with nftables: `masquerade` (keeps the port, one mapping for every
// destination) or `masquerade random,fully-random` (a new random port per destination: a
// symmetric NAT), and drops unsolicited UDP arriving on its WAN side in its input hook, so early
// probes leave no conntrack entries that would shift later mappings. Router B can forward all
// inbound UDP to host b. Namespaces are named per test process and removed on every exit
// (destructor, process exit, or the next run for a process that died).
//
//   NetnsLab lab({.nat_a = NatMode::Symmetric});
//   if (auto why = NetnsLab::unavailable_reason()) GTEST_SKIP() << *why;
//   NetnsThread side(lab.ns("a"));   // an io_context on a thread inside host a's namespace
//   auto result = side.run(some_task());
#pragma once
#include <sys/types.h>

#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "qfh/base/runtime.hpp"

namespace qfh::testing {

enum class NatMode { Masquerade, Symmetric };

struct LabOptions {
  NatMode nat_a = NatMode::Masquerade;
  NatMode nat_b = NatMode::Masquerade;
  bool forward_inbound_b = false;  // router b sends every inbound UDP packet on to host b
  bool second_host_on_lan_a = false;
};

// Network namespaces named for this test process ("qfhlab<pid>-<n>-<role>"), removed when
// dropped, at the process's exit, or by the next lab of a later process when this one died.
class LabNamespaces {
 public:
  LabNamespaces();
  ~LabNamespaces() { remove(); }
  LabNamespaces(const LabNamespaces&) = delete;
  LabNamespaces& operator=(const LabNamespaces&) = delete;

  // Makes the namespace of `role`; false when the kernel refused it.
  bool add(const std::string& role);
  std::string name(const std::string& role) const { return prefix_ + role; }
  // Runs `argv` inside the namespace of `role` (no shell); its output, or nullopt on failure.
  std::optional<std::string> exec_in(const std::string& role, const std::vector<std::string>& argv,
                                     const std::string& input = {}) const;
  void remove();

 private:
  std::string prefix_;
  std::vector<std::string> made_;
};

class NetnsLab {
 public:
  static constexpr const char* kPublic = "198.51.100.1";
  static constexpr const char* kRouterAWan = "198.51.100.2";
  static constexpr const char* kRouterBWan = "203.0.113.2";
  static constexpr const char* kHostA = "10.0.1.2";
  static constexpr const char* kHostA2 = "10.0.1.3";
  static constexpr const char* kHostB = "10.0.2.2";

  // Why no lab can be made here (not root, tools missing); nullopt when it can.
  static std::optional<std::string> unavailable_reason();

  explicit NetnsLab(LabOptions options = {});
  ~NetnsLab();
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // The namespace name of "pub", "ra", "rb", "a", "a2" or "b".
  std::string ns(const std::string& role) const;

  // Rules in the public namespace, between the two routers.
  bool drop_udp_between_routers();
  bool set_loss_percent(int percent);
  // Shapes what the public namespace forwards towards router b (a token bucket of `kbit`
  // kbit/s); nullopt lifts it. Needs tc (package iproute2).
  bool set_rate_towards_b(std::optional<int> kbit);

  // A child process inside a namespace, stopped with the lab.
  pid_t spawn(const std::string& role, const std::vector<std::string>& argv);

  // Runs a command (argument vector, no shell); its output, or nullopt when it failed.
  static std::optional<std::string> run(const std::vector<std::string>& argv,
                                        const std::string& input = {});

 private:
  bool exec_in(const std::string& role, const std::vector<std::string>& argv);
  bool nft_in(const std::string& role, const std::string& rules);
  void remove();

  LabNamespaces spaces_;
  std::vector<pid_t> children_;
  std::string error_;
};

// An io_context run by one thread that moved into a network namespace first: sockets made by
// tasks on it live in that namespace.
class NetnsThread {
 public:
  explicit NetnsThread(const std::string& netns);
  ~NetnsThread();
  NetnsThread(const NetnsThread&) = delete;
  NetnsThread& operator=(const NetnsThread&) = delete;

  // True once the thread runs in a namespace other than this process's own.
  bool in_namespace() const { return in_namespace_; }
  base::Executor executor() { return io_.get_executor(); }

  // Runs the task on the thread and waits for its result. Refuses (throws) while the thread is
  // still in the process's namespace, so a side never runs on the host's real network.
  template <class T>
  T run(base::Task<T> task) {
    if (!in_namespace_)
      throw std::logic_error("the side's thread is not inside its network namespace");
    std::promise<T> done;
    auto fut = done.get_future();
    boost::asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, T v) {
      if (e)
        done.set_exception(e);
      else
        done.set_value(std::move(v));
    });
    return fut.get();
  }
  // Starts the task on the thread without waiting; the future gives its result.
  template <class T>
  std::future<T> start(base::Task<T> task) {
    if (!in_namespace_)
      throw std::logic_error("the side's thread is not inside its network namespace");
    auto done = std::make_shared<std::promise<T>>();
    auto fut = done->get_future();
    boost::asio::co_spawn(io_, std::move(task), [done](std::exception_ptr e, T v) {
      if (e)
        done->set_exception(e);
      else
        done->set_value(std::move(v));
    });
    return fut;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::atomic<bool> in_namespace_{false};
  std::thread thread_;
};

}  // namespace qfh::testing
