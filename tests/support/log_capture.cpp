#include "log_capture.hpp"

#include <cstdlib>
#include <stdexcept>

#include "qfh/base/log.hpp"

namespace qfh::testing {

LogCapture::LogCapture(std::string_view filter) {
  auto parsed = log::Filter::parse(filter);
  if (!parsed) throw std::invalid_argument("bad log filter: " + std::string(filter));
  log::uninstall_for_tests();
  installed_ = log::install(*parsed, [this](std::string_view line) {
    std::function<void(std::string_view)> hook;
    {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
      times_.push_back(Clock::now());
      hook = hook_;
    }
    written_.notify_all();
    if (hook) hook(line);
  });
}

LogCapture::~LogCapture() {
  if (installed_) log::uninstall_for_tests();
}

std::vector<std::string> LogCapture::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> LogCapture::with(std::string_view text) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& l : lines_)
    if (l.find(text) != std::string::npos) out.push_back(l);
  return out;
}

std::size_t LogCapture::count(std::string_view text) { return with(text).size(); }

std::vector<LogCapture::Clock::time_point> LogCapture::times_of(std::string_view text) {
  std::lock_guard lock(mutex_);
  std::vector<Clock::time_point> out;
  for (std::size_t i = 0; i < lines_.size(); ++i)
    if (lines_[i].find(text) != std::string::npos) out.push_back(times_[i]);
  return out;
}

std::size_t LogCapture::count_locked(std::string_view text) const {
  std::size_t n = 0;
  for (const auto& l : lines_) n += l.find(text) != std::string::npos;
  return n;
}

bool LogCapture::wait_for(std::string_view text, std::size_t times,
                          std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return written_.wait_for(lock, limit, [&] { return count_locked(text) >= times; });
}

std::string LogCapture::all() {
  std::lock_guard lock(mutex_);
  std::string s;
  for (const auto& l : lines_) s += l;
  return s;
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
  times_.clear();
}

void LogCapture::on_line(std::function<void(std::string_view)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

bool log_to_stderr_when_asked() {
  const char* filter = std::getenv("QFH_TEST_LOG");
  return filter && log::install(*log::Filter::parse(filter), log::stderr_sink());
}

}  // namespace qfh::testing
