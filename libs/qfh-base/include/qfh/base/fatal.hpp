// Fatal internal errors, shared by both programs: a broken invariant is reported through one
// process-wide handler and ends the process with exit code 101.
#pragma once
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace qfh::base {

inline constexpr int kFatalExitCode = 101;

// One fatal internal error: where it happened ("file:line:column", empty when unknown) and why.
struct FatalReport {
  std::string location;
  std::string message;

  // The location, then on the next line the message.
  std::string text() const;
};
using FatalHandler = std::function<void(const FatalReport&)>;

// Replaces the handler that fatal errors go through and returns the one it replaced. The
// handler in place at start prints the report on the error stream.
FatalHandler set_fatal_handler(FatalHandler handler);

// The report as the handler in place at start writes it on the error stream.
void print_fatal_report(const FatalReport& report);

// Reports a fatal internal error through the installed handler, then ends the process with
// exit code 101. Callable from any thread; a second failure meanwhile just waits for the end.
[[noreturn]] void fatal_error(std::string_view message,
                              std::source_location where = std::source_location::current());

// Makes an uncaught exception (std::terminate) a fatal internal error with exit code 101.
// Calling it again changes nothing.
void install_fatal_error_exit();

// The calling thread's stack, one frame a line.
std::string capture_backtrace();

}  // namespace qfh::base
