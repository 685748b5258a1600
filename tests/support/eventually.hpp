// A bounded wait for a condition that other threads make true.
#pragma once
#include <chrono>
#include <thread>

namespace qfh::testing {

// Polls `done` every `step` for at most `limit`; false when it never held.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(20),
                std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace qfh::testing
