// Ctrl+Alt+Del: the policy file that allows it, the service's Unix socket that accepts one
// request byte from the current host process only, the SecureAttention layer that injects the
// chord on the console display through XTest, and the host side's SasKeyFilter.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "qfh/input/input.hpp"

namespace qfh::service {

// ---- policy ----

inline constexpr const char* kPolicyFile = "software-sas-generation";

// The value in the last word of a policy line ("0x" then up to 32 bits of hex, one "+"
// allowed after the "0x"); nullopt otherwise.
std::optional<std::uint32_t> parse_sas_policy_output(std::string_view text);
// The policy file's value; nullopt when it is missing or holds none.
std::optional<std::uint32_t> read_sas_policy(const std::filesystem::path& dir);
// Writes "    SoftwareSASGeneration    REG_DWORD    0x<hex>" (0644, atomically), or deletes
// the file for no value. The error is the operating-system error text.
std::expected<void, std::string> set_sas_policy(const std::filesystem::path& dir,
                                                std::optional<std::uint32_t> value);
// Install: makes the policy allow services (1, or 3 when 2 or 3 is found) and answers the
// value to record: the recorded one (-1..3) when there is one, else what was found (-1 for
// none) when this call changed it, else nothing.
std::expected<std::optional<std::int64_t>, std::string> allow_software_sas(
    const std::filesystem::path& dir, std::optional<std::int64_t> previous);
// Uninstall: -1 deletes the value, 0..3 writes it back.
std::expected<void, std::string> restore_software_sas(const std::filesystem::path& dir,
                                                      std::int64_t recorded);

// ---- shared with the supervision loop ----

// The current host process and the display it was started on. The loop is the only writer;
// the display and its authority are written before the pid, and the pid is 0 while no host runs.
class SupervisorShared {
 public:
  struct Host {
    std::uint32_t pid = 0;
    std::string display;
    std::string xauthority;
    std::optional<std::uint32_t> user;  // the session's user, who must own the authority file
  };
  void set_host(std::uint32_t pid, std::string display, std::string xauthority,
                std::optional<std::uint32_t> user = std::nullopt);
  void clear_pid() { pid_.store(0); }
  std::uint32_t pid() const { return pid_.load(); }
  Host host() const;

 private:
  std::atomic<std::uint32_t> pid_{0};
  mutable std::mutex mutex_;
  std::string display_, xauthority_;
  std::optional<std::uint32_t> user_;
};

// ---- the socket ----

inline constexpr const char* kSasFolder = "sas";
inline constexpr const char* kSasSocketName = "QuillFernHarborHost-sas";
inline constexpr std::uint8_t kSasRequestByte = 0x53;

struct SasTimings {
  // A connected client has this long to send its byte; a silent one is dropped.
  std::chrono::milliseconds read_limit{2000};
};

std::filesystem::path sas_socket_path(const std::filesystem::path& data_dir);

// Injects Control_L, Alt_L, Delete pressed and released on `display`, authorised by the
// MIT-MAGIC-COOKIE-1 entry for it in `xauthority` when that is a regular file owned by `user`
// (opened without following a link); otherwise Xlib's own lookup. Errors read "the console
// display is not available" and "XTEST is not available".
std::expected<void, std::string> send_secure_attention(const std::string& display,
                                                       const std::string& xauthority,
                                                       std::optional<std::uint32_t> user);

// The service role's socket server, on its own thread. Accepts one client at a time, only root
// and only the recorded host pid; reads one byte within the limit; with the policy at 1 or 3
// sends the chord on the host's display.
class SasServer {
 public:
  SasServer(std::filesystem::path data_dir, SupervisorShared& shared, SasTimings timings = {});
  ~SasServer();  // stops the thread
  SasServer(const SasServer&) = delete;
  SasServer& operator=(const SasServer&) = delete;
  // Creates the folder and the socket and starts serving; on failure logs "no Ctrl+Alt+Del
  // pipe" and serves nothing (the service goes on without Ctrl+Alt+Del).
  bool start();
  void stop();

 private:
  void serve();
  void handle(int client);

  std::filesystem::path data_dir_;
  SupervisorShared& shared_;
  SasTimings timings_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
};

// ---- host side ----

// Connects to the service's socket and writes the request byte. Logs "Ctrl+Alt+Del could not
// be sent" (e) or "Ctrl+Alt+Del sent to the service".
void send_sas_request(const std::filesystem::path& data_dir);

// Turns Delete (or keypad Decimal) pressed while Ctrl and Alt are held into one request instead
// of injecting it; every other event goes to the wrapped sink.
class SasKeyFilter final : public input::InputSink {
 public:
  using Request = std::function<void()>;
  SasKeyFilter(std::unique_ptr<input::InputSink> inner, Request request);
  std::expected<void, std::string> inject(const input::InputEvent& event) override;
  std::expected<void, std::string> apply(const input::InputEvent& event) { return inject(event); }

 private:
  std::unique_ptr<input::InputSink> inner_;
  Request request_;
  bool ctrl_down_ = false;
  bool alt_down_ = false;
};

}  // namespace qfh::service
