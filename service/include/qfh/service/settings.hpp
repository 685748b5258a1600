// The service's data folder and its settings file, the reading rule of device identifiers on
// the command line and in the file, the operating-system error text, and the log set-up of
// the two roles (the log files live in the data folder's `logs`).
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "qfh/transport/ids.hpp"

namespace qfh::service {

using transport::DeviceId;

inline constexpr const char* kServiceName = "QuillFernHarborHost";
inline constexpr const char* kSettingsFile = "settings.json";
inline constexpr const char* kSettingsNewFile = "settings.json.new";
inline constexpr const char* kIdentityFile = "host-identity.key";
inline constexpr const char* kPasswordFile = "unattended-password.key";
inline constexpr const char* kAuditLogFile = "host-audit.log";
inline constexpr const char* kLogsFolder = "logs";
inline constexpr const char* kServiceLogFile = "service.log";
inline constexpr const char* kHostLogFile = "host.log";
// A log file larger than this is moved to "<name>.1" when a role starts.
inline constexpr std::uint64_t kLogRotateBytes = 10485760;
// "info" everywhere, debug for the peer-to-peer and transport libraries.
inline constexpr const char* kServiceLogFilter =
    "info,qfh_p2p=debug,qfh_transport=debug,qfh_desktop=info";

struct Settings {
  std::string relay;
  std::vector<std::string> trusted;
  std::optional<std::int64_t> sas_policy_previous;
  std::optional<std::string> password;
  bool operator==(const Settings&) const = default;
};

// ProgramData/QuillFernHarbor/service (ProgramData unset or empty: /var/lib). Creates nothing.
std::filesystem::path data_dir();

// settings.json of the folder; every failure (missing, unreadable, a link, damaged) gives the
// default record, silently.
Settings load_settings(const std::filesystem::path& dir);
// The reading rule of settings.json: one JSON object whose known keys have the right types;
// none for anything else.
std::optional<Settings> parse_settings(std::string_view text);
// The file's exact text: two-space indent, fixed key order, no newline after the brace.
std::string settings_text(const Settings& settings);
// Creates the folder (0755, with parents), writes settings.json.new (0644, never through a
// link) and renames it over settings.json. On failure the old file stays and no .new is left.
std::expected<void, std::error_code> save_settings(const Settings& settings,
                                                   const std::filesystem::path& dir);

// The reading rule: Unicode white space removed from both ends, then exactly 32 hex digits of
// either case.
std::optional<DeviceId> read_device_id(std::string_view text);
// Whether a trusted entry reads as this device.
bool denotes(std::string_view entry, const DeviceId& device);
// Appends the device in its written form, or answers false when an entry denotes it already.
bool add_trusted_id(Settings& settings, const DeviceId& device);
// The device, or "not a device id: {}" naming the argument as it was given.
std::expected<DeviceId, std::string> parse_device_id_arg(std::string_view text);

// "{} (os error {})": the system's message for the code and the code in decimal.
std::string os_error_text(const std::error_code& ec);
std::string os_error_text(int errno_value);

// Sets up logging for the process: nothing at all when the data folder is missing (nothing is
// created then); otherwise logs/<file> (rotated past 10 MiB), the filter from QFH_LOG or the
// default, and the fatal-error handler that logs "stopped on an internal error" and exits 101
// without printing. Never fails.
void init_logging(const std::filesystem::path& dir, std::string_view file_name);

}  // namespace qfh::service

namespace qfh::service {

// Reads a regular file of at most `limit` bytes. A link is followed only when `follow_links`
// (a file the caller named on the command line); inside the data folder it is refused. The
// error is an operating-system error text, "not a regular file" or "larger than {} bytes".
std::expected<std::vector<std::uint8_t>, std::string> read_regular_file(
    const std::filesystem::path& path, std::size_t limit, bool follow_links);

// Replaces <dir>/<name> whole: writes <name>.new (an old one, even a link, is removed first;
// never opened through a link), gives it owner root (when running as root) and `mode` on the
// descriptor before any byte, flushes it and renames it over the name. On failure the old file
// stays and the .new file is removed.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& dir,
                                                  std::string_view name, std::string_view content,
                                                  unsigned mode);

}  // namespace qfh::service
