// The host-process role: start-up from the data folder, admission and consent read from the
// folder on every call, the screen and input of each session, the relay status reports and the
// loop that serves one admitted session after the other.
#pragma once
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qfh/base/runtime.hpp"
#include "qfh/input/input.hpp"
#include "qfh/media/capture.hpp"
#include "qfh/rendezvous/client.hpp"
#include "qfh/admission/acceptor.hpp"
#include "qfh/audit/audit.hpp"
#include "qfh/admission/ids.hpp"
#include "qfh/admission/password.hpp"
#include "qfh/admission/relayed.hpp"
#include "qfh/transport/relay_config.hpp"

namespace qfh::service {

using transport::Permissions;

inline constexpr const char* kHostTarget = "qfh_service::host";
inline constexpr const char* kNotRootText =
    "the host process runs only as root, started by the service";
inline constexpr const char* kNoIdentityPrefix =
    "no host identity (is unattended access set up?): ";

// The admitted-session queue holds one session: the acceptor's busy flag admits no second.
inline constexpr std::size_t kAdmittedQueueLen = 1;
// The relayed acceptor's limits: handshake time-out, in flight, in flight per address, attempts.
inline constexpr admission::AcceptLimits kHostAcceptLimits{std::chrono::seconds(10), 16, 4, 5};

// ---- admission and consent (read from the data folder on every call) ----

// A device in `trusted` (entries trimmed and read by the device-id rule, the unreadable ones
// skipped), or any device while unattended-password.key is a regular file, since a password
// login could not begin otherwise. Consent still keeps the latter out without the password.
bool may_connect_unattended(const std::filesystem::path& dir,
                            const transport::DeviceId& controller);
// A trusted device gets exactly what it asked for; any other is refused (nullopt).
std::optional<Permissions> request_consent(const std::filesystem::path& dir,
                                           const transport::DeviceId& controller,
                                           const Permissions& requested);
// After a password login: view_screen and control_input as requested, nothing else.
std::optional<Permissions> admit_without_prompt(const std::filesystem::path& dir,
                                                const transport::DeviceId& controller,
                                                const Permissions& requested);

// ---- the screen ----

struct CaptureTimings {
  int attempts = 20;
  std::chrono::milliseconds pause{250};
};

// On the screen loop's thread: follow the input desktop, then open X11 capture of `display`
// (empty: DISPLAY), up to `attempts` times; then the warning and a 1280x720 test pattern.
std::unique_ptr<media::CaptureSource> wait_for_screen_capture(const std::string& display,
                                                              const CaptureTimings& timings = {});

// ---- input ----

// Accepts every event and injects nothing: the sink of a session without input injection.
class DiscardingSink final : public input::InputSink {
 public:
  std::expected<void, std::string> inject(const input::InputEvent&) override { return {}; }
};

// A fresh desktop input sink on `display` (empty: DISPLAY) inside a fresh SasKeyFilter whose
// request goes to the service's socket; without injection the warning and a DiscardingSink.
std::unique_ptr<input::InputSink> make_session_input_sink(const std::filesystem::path& dir,
                                                          const std::string& display = {});

// ---- the password record ----

// unattended-password.key read afresh (a regular file of at most 64 KiB, never through a
// link): none, silently, when it cannot be read; none with the warning when it does not parse.
std::shared_ptr<const admission::PasswordRecord> read_session_password_record(
    const std::filesystem::path& dir);

// ---- relay status ----

// Logs each change: Online as "reachable through the relay" with the Nook ID, Offline as
// "relay offline; retrying" with the reason. Runs until stopped.
base::Task<void> report_relay_status(std::shared_ptr<base::Watch<admission::RelayStatus>> status);

// ---- the session loop ----

// Runs one admitted session to its end and releases its busy guard by then.
using SessionRunner = std::function<base::Task<std::expected<void, admission::SessionError>>(
    admission::AdmittedSession)>;

// Takes each admitted session until the queue closes (success), logs it, runs it, and logs the
// outcome; an audit-log failure ends the loop with the audit text.
base::Task<std::expected<void, std::string>> serve_admitted_sessions(
    std::shared_ptr<admission::AdmittedQueue> queue, SessionRunner run);

// ---- the process ----

// What every session of the process is given.
struct HostSessionTimings {
  std::chrono::milliseconds login{15000};    // first controller message, each password step
  std::chrono::milliseconds refresh{2000};   // longest pause between two pictures
  std::chrono::milliseconds send{30000};     // each send
  std::chrono::milliseconds silence{60000};  // without anything from the controller
  std::chrono::milliseconds idle{15000};     // quiet sender before a keepalive
};
inline constexpr HostSessionTimings kHostSessionTimings{};
inline constexpr std::uint32_t kHostFrameRate = 30;

// What every session of the process shares, made at start-up.
struct HostProcessState {
  std::filesystem::path dir;
  std::string display;
  CaptureTimings capture;
  transport::DeviceId host_id;
  base::SecretBytes host_secret;  // the identity's private key
  // One guard for the process: the count and the lock-out carry over from session to session.
  std::shared_ptr<admission::PasswordAttempts> attempts;
  std::unique_ptr<audit::AuditLog> audit;            // host-audit.log
  std::vector<boost::asio::ip::udp::endpoint> stun;  // the relay host at port 3478
  boost::asio::thread_pool* blocking = nullptr;
};

// Makes the runner of the process's sessions once the state is complete.
using SessionRunnerFactory = std::function<SessionRunner(std::shared_ptr<HostProcessState>)>;

// The runner of the service: each session through the host session engine with the hooks over
// the data folder, the audit log as its event sink, the record read afresh, a fresh input sink
// and wait_for_screen_capture.
SessionRunner host_session_runner(std::shared_ptr<HostProcessState> state);

struct HostProcessOptions {
  std::filesystem::path data_dir;
  boost::asio::thread_pool* blocking = nullptr;  // the runtime's blocking pool
  std::string display;                           // empty: DISPLAY, as the service set it
  CaptureTimings capture;
  // Where the relay resolution reads the environment, the desktop proxy and the built-in line.
  transport::ResolveSources sources = transport::ResolveSources::system();
  rendezvous::RelayTimings relay;
  admission::AcceptTimings accept;
  SessionRunnerFactory make_runner = host_session_runner;
};

// The body of --host-process. Fails at start-up with the texts of its steps, or later with a
// session's audit-log error; succeeds only when the admitted-session queue closes.
base::Task<std::expected<void, std::string>> run_host_process(HostProcessOptions options);

}  // namespace qfh::service
