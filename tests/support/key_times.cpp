#include "key_times.hpp"

#include <algorithm>

namespace qfh::testing {

std::vector<double> KeyTimes::one_way_ms(std::uint32_t from, std::uint32_t to) {
  std::lock_guard lock(mutex);
  std::vector<double> out;
  for (std::uint32_t k = from; k < to; ++k)
    if (sent.contains(k) && arrived.contains(k))
      out.push_back(std::chrono::duration<double, std::milli>(arrived[k] - sent[k]).count());
  std::sort(out.begin(), out.end());
  return out;
}

double percentile(const std::vector<double>& sorted, double share) {
  if (sorted.empty()) return 1e9;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(share * sorted.size()))];
}

}  // namespace qfh::testing
