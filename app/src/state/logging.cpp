#include "state/logging.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qfh/base/fs.hpp"
#include "qfh/base/log.hpp"
#include "qfh/base/os_error.hpp"

namespace qfh::app {

namespace fs = std::filesystem;

namespace {

// The error of a write call that accepted no bytes.
class LogWriteCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "log"; }
  std::string message(int) const override { return "failed to write whole buffer"; }
};
const LogWriteCategory kLogWriteCategory;
std::error_code write_zero_error() { return {1, kLogWriteCategory}; }

constexpr int kAppendFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;

std::expected<LogFile, std::error_code> open_for_start(const fs::path& folder) {
  if (auto r = base::create_folders(folder); !r) return std::unexpected(r.error());
  auto log = LogFile::open(folder);
  if (!log) return log;
  if (log->byte_count() >= kLogRotateBytes) {
    if (auto r = rotate_log(*log); !r) return std::unexpected(r.error());
  }
  return log;
}

}  // namespace

// --- LogFile ---

std::expected<LogFile, std::error_code> LogFile::open(fs::path folder) {
  fs::path current = folder / kLogFileName;
  int fd = ::open(current.c_str(), kAppendFlags, base::kPrivateFileMode);
  if (fd < 0) return std::unexpected(base::os_error());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    auto ec = base::os_error();
    ::close(fd);
    return std::unexpected(ec);
  }
  return LogFile(std::move(folder), fd, static_cast<std::uint64_t>(st.st_size));
}

LogFile::LogFile(LogFile&& other) noexcept
    : folder_(std::move(other.folder_)), fd_(std::exchange(other.fd_, -1)), count_(other.count_) {}

LogFile& LogFile::operator=(LogFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    folder_ = std::move(other.folder_);
    fd_ = std::exchange(other.fd_, -1);
    count_ = other.count_;
  }
  return *this;
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::error_code> LogFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (count_ >= kLogRotateBytes) (void)rotate_log(*this);  // retried before the next write
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::os_error());
    }
    if (n == 0) return std::unexpected(write_zero_error());
    count_ += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::error_code> rotate_log(LogFile& log) {
  fs::path current = log.folder_ / kLogFileName;
  fs::path previous = log.folder_ / kPreviousLogFileName;

  // After a rotation whose rename worked but whose fresh file could not be created, the handle
  // refers to ".1". Deleting ".1" then would throw away every line written since.
  struct stat held {};
  if (::fstat(log.fd_, &held) != 0) return std::unexpected(base::os_error());
  struct stat prev {};
  bool handle_is_previous = ::stat(previous.c_str(), &prev) == 0 && prev.st_dev == held.st_dev &&
                            prev.st_ino == held.st_ino;
  if (!handle_is_previous) {
    (void)::unlink(previous.c_str());
    if (::rename(current.c_str(), previous.c_str()) != 0) return std::unexpected(base::os_error());
  }
  int fd = ::open(current.c_str(), kAppendFlags | O_TRUNC, base::kPrivateFileMode);
  if (fd < 0) return std::unexpected(base::os_error());
  ::close(log.fd_);
  log.fd_ = fd;
  log.count_ = 0;
  return {};
}

// --- start-up ---

void start_logging() {
  install_fatal_error_exit();
  auto log = open_for_start(base::app_data_path(kLogFolderName));
  if (!log) {
    std::string text = "warning: no technical log (" + base::error_text(log.error()) + ")\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    return;
  }
  auto filter = qfh::log::Filter::from_env(qfh::log::Filter::default_filter());
  auto file = std::make_shared<LogFile>(std::move(*log));
  // The subscriber's lock is held around each call, so lines are written whole, one at a time.
  // A failed write loses that line only.
  qfh::log::install(std::move(filter), [file](std::string_view line) { (void)file->write(line); });
  qfh::log::info(kLoggingTarget, "QuillFernHarbor started", {{"version", kAppVersion}});

  // The handler in place (usually the default report) runs after the log line.
  auto previous = std::make_shared<FatalHandler>();
  *previous = set_fatal_handler(
      [previous](const FatalReport& report) { log_fatal_error(report, *previous); });
}

// --- fatal errors ---

void log_fatal_error(const FatalReport& report, const FatalHandler& previous) {
  qfh::log::error(kLoggingTarget, "the app stopped on an internal error",
                  {{"info", report.text()}, {"backtrace", capture_backtrace()}});
  if (previous)
    previous(report);
  else
    base::print_fatal_report(report);
}

}  // namespace qfh::app
