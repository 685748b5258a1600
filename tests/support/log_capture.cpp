#include "log_capture.hpp"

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
      hook = hook_;
    }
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

std::string LogCapture::all() {
  std::lock_guard lock(mutex_);
  std::string s;
  for (const auto& l : lines_) s += l;
  return s;
}

void LogCapture::on_line(std::function<void(std::string_view)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

}  // namespace qfh::testing
