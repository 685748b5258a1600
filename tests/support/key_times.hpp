// When each key press left the controller and reached the host, for lab tests that run both
// ends in one process on one clock; and the point of a sorted list at a share of it.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace qfh::testing {

struct KeyTimes {
  using Clock = std::chrono::steady_clock;
  std::mutex mutex;
  std::map<std::uint32_t, Clock::time_point> sent, arrived;

  // The one-way times of keys `from`..`to - 1` that arrived, in ms, sorted.
  std::vector<double> one_way_ms(std::uint32_t from, std::uint32_t to);
};

// The value at `share` (0.5 the median, 0.95 the 95th percentile) of `sorted`; huge when empty,
// so a bound on it fails.
double percentile(const std::vector<double>& sorted, double share);

}  // namespace qfh::testing
