// The unattended-access service as the app sees it: the service program beside `app`, asked
// for its status with the command word "status" (never elevated) and read into
// UnattendedStatus, and installed or removed with administrator rights (through pkexec).
// The app never talks to a running service; it only runs the program.
#pragma once
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qfh/base/json.hpp"
#include "qfh/base/runtime.hpp"

namespace qfh::transport {
struct RelayConfig;
}

namespace qfh::app {

using Json = qfh::base::Json;
struct Invocation;
struct HostingState;
struct HostSettings;
struct HostingDeps;
class AppHandle;

inline constexpr const char* kServiceProgramName = "qfh-service";

// What the service reports, and whether its program is there at all.
struct UnattendedStatus {
  bool supported = false;  // the service program is present
  bool installed = false;
  bool running = false;
  std::vector<std::string> trusted;     // device ids as the service reports them
  std::optional<std::string> password;  // fingerprint of the record it holds
  bool operator==(const UnattendedStatus&) const = default;
};

// {supported, installed, running, trusted, password}, compact.
Json serialize_unattended_status(const UnattendedStatus& status);

// "qfh-service" in the folder of the running program, when that names a regular file.
std::optional<std::filesystem::path> service_exe_path();
// The same beside `program`.
std::optional<std::filesystem::path> service_exe_beside(const std::filesystem::path& program);

// Reads the status line: one JSON object, white space around it allowed; "installed",
// "running" and "trusted" required, "password" text or null (absent: null), a "supported"
// key must be a bool and is otherwise ignored, other keys are skipped, a key twice refuses
// it. The result says "supported" true.
std::expected<UnattendedStatus, std::string> parse_service_status(std::string_view text);

// A hung or chatty service program must not hold up hosting: the child is killed at the
// deadline, and output beyond the cap counts as unreadable.
struct StatusQueryLimits {
  std::chrono::milliseconds deadline{10000};
  std::size_t output_cap = 64 * 1024;  // each stream
};

// Runs `program status` and reads its answer; never fails. No program: the default status;
// a program that cannot start, fails, is killed, exits non-zero or prints no valid status:
// the default status with "supported" true. Blocks: callers run it on the blocking pool.
UnattendedStatus query_unattended_status(const std::optional<std::filesystem::path>& program,
                                         const StatusQueryLimits& limits = {});

// The same on the blocking pool; a failed blocking task gives the default status.
base::Task<UnattendedStatus> query_unattended_status_async(
    base::Runtime& runtime, std::optional<std::filesystem::path> program,
    StatusQueryLimits limits = {});

// Command `unattended_status`: the status of the program beside `app`.
base::Task<std::expected<Json, std::string>> cmd_unattended_status(Invocation& inv);

// ---- turning unattended access on and off ----

// Runs a program with administrator rights and waits for its end. Shared by the blocking
// pool's threads: run() keeps no state.
// How an elevated run ended: the exit code (128 + the signal that ended it), and whether
// approval was refused at the prompt, so that the program never ran.
struct ElevatedExit {
  int code = 0;
  bool refused = false;
  bool operator==(const ElevatedExit&) const = default;
};

class Elevator {
 public:
  virtual ~Elevator() = default;
  // The run's end, or the system's text when it could not be started or waited for.
  virtual std::expected<ElevatedExit, std::string> run(
      const std::filesystem::path& program, const std::vector<std::string>& args) const = 0;
};

inline constexpr const char* kPkexecProgram = "/usr/bin/pkexec";
// pkexec's own exit codes: the user dismissed the prompt, or was not authorised (no agent).
// pkexec also passes the program's own exit code on, so these alone prove nothing: pkexec's
// refusals come with its line beginning kPkexecRefusedLine on the error stream.
inline constexpr int kPkexecDismissed = 126;
inline constexpr int kPkexecNotAuthorised = 127;
inline constexpr const char* kPkexecRefusedLine = "Error executing command as another user: ";
// Whether a run of pkexec that ended with `code` and wrote `err` was refused at its prompt.
bool pkexec_refused(int code, std::string_view err);

// pkexec with the program's absolute path and the arguments as one argument vector: nothing
// is quoted or read by a shell, so no text can change what runs. pkexec gives the program a
// clean environment.
class PkexecElevator final : public Elevator {
 public:
  explicit PkexecElevator(std::filesystem::path pkexec = kPkexecProgram);
  std::expected<ElevatedExit, std::string> run(const std::filesystem::path& program,
                                               const std::vector<std::string>& args) const override;

 private:
  std::filesystem::path pkexec_;
};

// Runs the program itself, in this process's environment: for tests and CI, where the
// process already has the rights the program needs.
class DirectElevator final : public Elevator {
 public:
  std::expected<ElevatedExit, std::string> run(const std::filesystem::path& program,
                                               const std::vector<std::string>& args) const override;
};

inline constexpr const char* kServiceNotInstalled =
    "unattended access is not part of this installation";
inline constexpr const char* kElevationCancelled =
    "cancelled at the polkit prompt (administrator approval is needed)";
inline constexpr const char* kNeedsTrustedOrPassword =
    "add the devices that may connect to Trusted devices, or set the unattended password, "
    "first: while the computer is locked nobody can allow a connection, so only those get in";
inline constexpr const char* kIdentityNotSaved =
    "this device's identity is not saved, so the lock-screen service cannot use it";
inline constexpr const char* kUnattendedOnLine = "Unattended access (lock screen) turned on";
inline constexpr const char* kUnattendedOffLine = "Unattended access (lock screen) turned off";

// "the service could not be changed (code <c>); see <service data folder>/logs".
std::string service_change_failure(int code);

// Runs `program` with `args` through `elevator`: absent program, start or wait failure, exit
// 0, a refusal at the prompt and any other code, each with its own text. Blocks until
// the program ends: callers run it on the blocking pool.
std::expected<void, std::string> run_service_tool_elevated(
    const std::optional<std::filesystem::path>& program, const Elevator& elevator,
    const std::vector<std::string>& args);
// The same with the single argument "uninstall".
std::expected<void, std::string> uninstall_service_blocking(
    const std::optional<std::filesystem::path>& program, const Elevator& elevator);

// "install", "--identity" <identity file>; "--relay" <endpoint>#<pin> with a relay; one
// "--trust" <id> per trusted entry, in order; "--password" <record file> with a password.
std::vector<std::string> service_install_args(const HostSettings& settings,
                                              const std::optional<transport::RelayConfig>& relay,
                                              bool password,
                                              const std::filesystem::path& identity_file,
                                              const std::filesystem::path& password_file);

// Installs or updates the service with the app's identity, relay, trusted devices and
// password record. App hosting is stopped first (and stays stopped); on success the change
// is recorded, the host status emitted and the service's new status answered.
base::Task<std::expected<UnattendedStatus, std::string>> unattended_enable(AppHandle& app,
                                                                           HostingState& state,
                                                                           const HostingDeps& deps);
// Removes the service; on success as above. App hosting is not resumed.
base::Task<std::expected<UnattendedStatus, std::string>> unattended_disable(
    AppHandle& app, HostingState& state, const HostingDeps& deps);

}  // namespace qfh::app
