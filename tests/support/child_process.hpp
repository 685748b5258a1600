// Ending a test server the test started.
#pragma once
#include <sys/types.h>

namespace qfh::testing {

// SIGTERM, then at most 2 s for it to exit, then SIGKILL; always reaped. Nothing for pid <= 0.
void stop_process(pid_t pid);

}  // namespace qfh::testing
