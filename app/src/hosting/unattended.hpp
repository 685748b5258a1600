// The unattended-access service as the app sees it: the service program beside `app`, asked
// for its status with the command word "status" (never elevated) and read into
// UnattendedStatus. The app never talks to a running service; it only runs the program.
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

namespace qfh::app {

using Json = qfh::base::Json;
struct Invocation;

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

}  // namespace qfh::app
