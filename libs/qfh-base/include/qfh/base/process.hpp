// Child processes run to their end with an argument vector (never through a shell): standard
// input from /dev/null, standard output and error captured, an optional deadline.
#pragma once
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace qfh::base {

struct ProcessLimits {
  // Bytes kept of each output stream; the rest is read and dropped, so the child never blocks.
  std::size_t output_cap = 1 << 20;
  // The child is killed (SIGKILL) when it has not ended by then; none waits without a limit.
  std::optional<std::chrono::milliseconds> deadline;
};

struct ProcessOutput {
  int code = 0;  // the exit status, or 128 + the signal that ended the child
  std::string out;
  std::string err;
  bool killed_at_deadline = false;
  // A stream wrote more than the cap; what it wrote beyond the cap was dropped.
  bool out_capped = false;
  bool err_capped = false;
};

// Marks `fd` close-on-exec after the fact, for a descriptor a library made without it; a child
// started before this still has a copy. Our own sockets are made close-on-exec (sockets.hpp).
void keep_from_children(int fd);

// Starts `program` (searched on PATH when it holds no "/") with `args` after argv[0] = program,
// in this process's environment, and waits for its end. The error is the system's when the
// program cannot be started (not found included) or waiting fails.
std::expected<ProcessOutput, std::error_code> run_process(const std::string& program,
                                                          const std::vector<std::string>& args,
                                                          const ProcessLimits& limits = {});

// Starts `program` like run_process (standard input from /dev/null, the other two streams
// shared with this process) and does not wait for it; a thread of its own collects its end.
std::expected<void, std::error_code> start_detached(const std::string& program,
                                                    const std::vector<std::string>& args);

}  // namespace qfh::base
