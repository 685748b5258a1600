// The technical log of app (logs/quillfernharbor.log in the data folder, rotated into one ".1"
// generation at 10 MiB) and the fatal-error handling: a fatal internal error is logged with a
// backtrace, reported on the error stream and ends the process with exit code 101.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "qfh/base/fatal.hpp"

namespace qfh::app {

inline constexpr const char* kAppVersion = "0.2.15";
inline constexpr const char* kLoggingTarget = "app_lib::logging";
inline constexpr const char* kLogFolderName = "logs";
inline constexpr const char* kLogFileName = "quillfernharbor.log";
inline constexpr const char* kPreviousLogFileName = "quillfernharbor.log.1";
// A file at or above this many bytes is rotated before the next write.
inline constexpr std::uint64_t kLogRotateBytes = 10485760;
using base::kFatalExitCode;

// The open log: its folder, the handle of the current file and the byte count (length at
// open plus every byte written since; 0 after a rotation). Not thread-safe: the log
// subscriber calls it with its lock held.
class LogFile {
 public:
  // Opens <folder>/quillfernharbor.log for appending, creating it (0600) when missing.
  static std::expected<LogFile, std::error_code> open(std::filesystem::path folder);

  LogFile(LogFile&& other) noexcept;
  LogFile& operator=(LogFile&& other) noexcept;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();

  // Writes all of `bytes` (one formatted line). Before each write call, a count at or above
  // kLogRotateBytes rotates the file; a failed rotation is ignored and retried next time.
  std::expected<void, std::error_code> write(std::string_view bytes);

  std::uint64_t byte_count() const { return count_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  friend std::expected<void, std::error_code> rotate_log(LogFile& log);
  LogFile(std::filesystem::path folder, int fd, std::uint64_t count)
      : folder_(std::move(folder)), fd_(fd), count_(count) {}

  std::filesystem::path folder_;
  int fd_ = -1;
  std::uint64_t count_ = 0;
};

// The writer's state as the logging facility owns it (behind its one lock).
using RotatingLogFile = LogFile;

// Moves quillfernharbor.log to quillfernharbor.log.1 (replacing it) and opens a fresh, empty
// current file. On failure the open handle and the count stay as they were. When an earlier
// rotation moved the file but could not create the fresh one, the handle already refers to
// ".1": that file is kept, and only the fresh file is created.
std::expected<void, std::error_code> rotate_log(LogFile& log);

// Opens the log in app_data_path("logs"), rotates a full file, installs the log subscriber
// (filter from QFH_LOG when valid, else the default), writes the start line and installs
// log_fatal_error. When the log cannot be set up it writes "warning: no technical log (…)"
// to the error stream and the program goes on without a log.
void start_logging();

// Fatal internal errors live in qfh-base; the app's code names them here as before.
using base::capture_backtrace;
using base::fatal_error;
using base::FatalHandler;
using base::FatalReport;
using base::install_fatal_error_exit;
using base::set_fatal_handler;

// The handler start_logging installs: logs "the app stopped on an internal error" with the
// fields `info` and `backtrace`, then calls `previous`.
void log_fatal_error(const FatalReport& report, const FatalHandler& previous);

}  // namespace qfh::app
