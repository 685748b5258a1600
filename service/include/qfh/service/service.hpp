// The service role: the ServiceHost that reports to the service manager (systemd's
// NOTIFY_SOCKET, or the file registry's pid and state files), the control queue fed by SIGTERM,
// SIGINT and console changes, and the supervision loop that keeps one host process running in
// the active console session.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "qfh/service/console.hpp"
#include "qfh/service/sas.hpp"

namespace qfh::service {

enum class ServiceControlMessage { Stop, SessionChanged };

// Unbounded, many senders, one receiver.
class ControlQueue {
 public:
  void post(ServiceControlMessage message);
  // Nothing is posted after this; the receiver then reads Stop once the queue is empty.
  void close();
  // The next message, Stop when closed and empty, or nullopt when `deadline` passes first.
  std::optional<ServiceControlMessage> wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ServiceControlMessage> messages_;
  bool closed_ = false;
};

class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  // How this process was started: systemd (NOTIFY_SOCKET), the file registry (its launch
  // marker), or neither: the service-control failure text.
  static std::expected<std::unique_ptr<ServiceHost>, std::string> detect();
  virtual std::expected<void, std::string> report_running() = 0;
  virtual std::expected<void, std::string> report_stopped() = 0;
};

// Blocks SIGTERM and SIGINT in the calling thread and every thread it starts afterwards, so
// that the dispatcher receives them; the service role calls it first.
void block_stop_signals();

// The dispatcher thread: SIGTERM or SIGINT posts Stop and closes the queue; a readable console
// descriptor posts SessionChanged.
class ControlDispatcher {
 public:
  ControlDispatcher(ControlQueue& queue, ConsoleSessionSource& console);
  ~ControlDispatcher();
  ControlDispatcher(const ControlDispatcher&) = delete;
  ControlDispatcher& operator=(const ControlDispatcher&) = delete;
  std::expected<void, std::string> start();

 private:
  void run();
  ControlQueue& queue_;
  ConsoleSessionSource& console_;
  int signal_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
};

struct ServiceTimings {
  std::chrono::milliseconds tick{2000};     // the loop wakes at least this often
  std::chrono::milliseconds spacing{5000};  // between two start attempts of a host process
};

// One host process: started with the service's environment plus the session's DISPLAY and
// XAUTHORITY, stdio on /dev/null, killed when the starting thread ends.
class HostProcess {
 public:
  static std::expected<HostProcess, std::error_code> launch(const std::vector<std::string>& argv,
                                                            const ConsoleSession& session);
  HostProcess(HostProcess&& other) noexcept;
  HostProcess& operator=(HostProcess&& other) noexcept;
  ~HostProcess();  // kills and reaps a process still held
  pid_t pid() const { return pid_; }
  // Tests without waiting; after the end, code() holds the exit status or 128 + the signal.
  bool running();
  std::optional<int> code() const { return code_; }
  void terminate();  // SIGKILL and reap

 private:
  explicit HostProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  std::optional<int> code_;
};

// The supervision loop, until Stop (or a closed queue). `host_argv` is the host command line.
void supervise(ControlQueue& queue, ConsoleSessionSource& console,
               const std::vector<std::string>& host_argv, SupervisorShared& shared,
               const ServiceTimings& timings);

struct ServiceConfig {
  std::filesystem::path data_dir;
  ServiceTimings timings;
  SasTimings sas;
};

// The service main: dispatcher, "running" report, the Ctrl+Alt+Del socket, the loop, then the
// "stopped" report. False when it ended on an error ("the service stopped on an error").
bool run_service(ServiceHost& host, const ServiceConfig& config);

}  // namespace qfh::service
