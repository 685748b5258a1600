#include "state/logging.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qfh/base/fs.hpp"
#include "qfh/base/log.hpp"

namespace qfh::app {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// The error of a write call that accepted no bytes.
class LogWriteCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "log"; }
  std::string message(int) const override { return "failed to write whole buffer"; }
};
const LogWriteCategory kLogWriteCategory;
std::error_code write_zero_error() { return {1, kLogWriteCategory}; }

constexpr int kAppendFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;

// --- fatal errors ---

std::mutex g_handler_mutex;
FatalHandler g_handler;  // empty: the default report on the error stream
bool g_exit_installed = false;

std::mutex g_fatal_mutex;  // taken by the first fatal error and never released
thread_local bool t_in_fatal = false;

void default_report(const FatalReport& report) {
  std::string text = "fatal internal error";
  if (!report.location.empty()) text += " at " + report.location;
  text += ":\n" + report.message + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void call_handler(const FatalHandler& handler, const FatalReport& report) {
  if (handler) handler(report);
  else default_report(report);
}

[[noreturn]] void report_and_exit(const FatalReport& report) {
  if (t_in_fatal) std::_Exit(kFatalExitCode);  // the handler itself failed
  t_in_fatal = true;
  g_fatal_mutex.lock();
  FatalHandler handler;
  {
    std::lock_guard lock(g_handler_mutex);
    handler = g_handler;
  }
  try {
    call_handler(handler, report);
  } catch (...) {
  }
  std::fflush(stderr);
  // Not exit(): other threads still run, and static destructors must not pull state from them.
  std::_Exit(kFatalExitCode);
}

[[noreturn]] void on_terminate() {
  std::string message = "terminate called without an active exception";
  if (auto error = std::current_exception()) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      message = std::string("uncaught exception: ") + e.what();
    } catch (...) {
      message = "uncaught exception of an unknown type";
    }
  }
  report_and_exit(FatalReport{"", std::move(message)});
}

std::string demangle_frame(const char* symbol) {
  // glibc form: "binary(mangled+0x1c) [0x55d0c3]"
  std::string text = symbol;
  auto open = text.find('(');
  auto plus = text.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return text;
  std::string mangled = text.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
  if (status != 0 || !name) return text;
  return text.substr(0, open + 1) + name.get() + text.substr(plus);
}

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
  if (fd < 0) return std::unexpected(last_error());
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    auto ec = last_error();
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
      return std::unexpected(last_error());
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
  struct stat held{};
  if (::fstat(log.fd_, &held) != 0) return std::unexpected(last_error());
  struct stat prev{};
  bool handle_is_previous = ::stat(previous.c_str(), &prev) == 0 &&
                            prev.st_dev == held.st_dev && prev.st_ino == held.st_ino;
  if (!handle_is_previous) {
    (void)::unlink(previous.c_str());
    if (::rename(current.c_str(), previous.c_str()) != 0) return std::unexpected(last_error());
  }
  int fd = ::open(current.c_str(), kAppendFlags | O_TRUNC, base::kPrivateFileMode);
  if (fd < 0) return std::unexpected(last_error());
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

  std::lock_guard lock(g_handler_mutex);
  g_handler = [previous = std::move(g_handler)](const FatalReport& report) {
    log_fatal_error(report, previous);
  };
}

// --- fatal errors ---

std::string FatalReport::text() const {
  if (location.empty()) return message;
  return location + "\n" + message;
}

FatalHandler set_fatal_handler(FatalHandler handler) {
  std::lock_guard lock(g_handler_mutex);
  return std::exchange(g_handler, std::move(handler));
}

void fatal_error(std::string_view message, std::source_location where) {
  report_and_exit(FatalReport{std::string(where.file_name()) + ":" + std::to_string(where.line()) +
                                  ":" + std::to_string(where.column()),
                              std::string(message)});
}

void install_fatal_error_exit() {
  std::lock_guard lock(g_handler_mutex);
  if (g_exit_installed) return;
  g_exit_installed = true;
  std::set_terminate(on_terminate);
}

void log_fatal_error(const FatalReport& report, const FatalHandler& previous) {
  qfh::log::error(kLoggingTarget, "the app stopped on an internal error",
                  {{"info", report.text()}, {"backtrace", capture_backtrace()}});
  call_handler(previous, report);
}

std::string capture_backtrace() {
  void* frames[128];
  int n = ::backtrace(frames, 128);
  std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, n), std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out.push_back('\n');
    out += std::to_string(i) + ": ";
    out += symbols ? demangle_frame(symbols.get()[i]) : "?";
  }
  return out;
}

}  // namespace qfh::app
