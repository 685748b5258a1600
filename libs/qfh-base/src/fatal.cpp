#include "qfh/base/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include <cxxabi.h>
#include <execinfo.h>

namespace qfh::base {

namespace {

std::mutex g_handler_mutex;
FatalHandler g_handler;  // empty: the default report on the error stream
bool g_exit_installed = false;

std::mutex g_fatal_mutex;  // taken by the first fatal error and never released
thread_local bool t_in_fatal = false;

}  // namespace

void print_fatal_report(const FatalReport& report) {
  std::string text = "fatal internal error";
  if (!report.location.empty()) text += " at " + report.location;
  text += ":\n" + report.message + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

namespace {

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
    if (handler)
      handler(report);
    else
      print_fatal_report(report);
  } catch (...) {}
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

}  // namespace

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

}  // namespace qfh::base
