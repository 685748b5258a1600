#include "bench_ratios.hpp"

#include <algorithm>
#include <cstdio>

namespace qfh::bench {

void MedianReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const auto& r : runs) {
    if (r.run_type == Run::RT_Aggregate || r.error_occurred) continue;
    // Named as registered: a "/repeats:N" part says only how often it ran.
    std::string name = r.benchmark_name();
    if (auto at = name.find("/repeats:"); at != std::string::npos) {
      const auto end = name.find('/', at + 1);
      name.erase(at, end == std::string::npos ? std::string::npos : end - at);
    }
    auto rate = r.counters.find("bytes_per_second");
    if (rate != r.counters.end()) rates_[name].push_back(rate->second);
    seconds_[name].push_back(r.GetAdjustedRealTime() /
                             benchmark::GetTimeUnitMultiplier(r.time_unit));
  }
}

std::optional<double> MedianReporter::median_rate(const std::string& name) const {
  auto it = rates_.find(name);
  return it == rates_.end() ? std::nullopt : median(it->second);
}

std::optional<double> MedianReporter::median_seconds(const std::string& name) const {
  auto it = seconds_.find(name);
  return it == seconds_.end() ? std::nullopt : median(it->second);
}

std::size_t MedianReporter::repetitions(const std::string& name) const {
  auto it = seconds_.find(name);
  return it == seconds_.end() ? 0 : it->second.size();
}

std::optional<double> median(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

void print_ratio(const std::string& label, std::optional<double> a, std::optional<double> b,
                 std::size_t reps) {
  if (!a || !b || *b == 0) {
    std::printf("%s: -\n", label.c_str());
    return;
  }
  std::printf("%s: %.3f (median of %zu)\n", label.c_str(), *a / *b, reps);
}

void print_ratio_table(const std::string& title, const std::vector<std::string>& headings,
                       const std::vector<std::pair<std::string, std::vector<RatioCell>>>& rows) {
  std::size_t width = 8;
  for (const auto& [name, cells] : rows) width = std::max(width, name.size());
  std::printf("\n%s\n%-*s", title.c_str(), static_cast<int>(width), "");
  for (const auto& h : headings) std::printf(" %7s", h.c_str());
  std::printf("\n");
  for (const auto& [name, cells] : rows) {
    std::printf("%-*s", static_cast<int>(width), name.c_str());
    for (const auto& c : cells) {
      if (c.a && c.b && *c.b != 0)
        std::printf(" %7.2f", *c.a / *c.b);
      else
        std::printf(" %7s", "-");
    }
    std::printf("\n");
  }
}

}  // namespace qfh::bench
