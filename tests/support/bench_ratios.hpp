// Ratio lines of a benchmark program: the console output as usual, with every repetition of
// every benchmark kept, so that a ratio compares medians. The last repetition alone, or an
// aggregate row (mean, stddev) taken for a run, would mislead.
//
//   qfh::bench::MedianReporter reporter;
//   benchmark::RunSpecifiedBenchmarks(&reporter);
//   qfh::bench::print_ratio("a/b", reporter.median_rate("BM_A"), reporter.median_rate("BM_B"));
#pragma once
#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qfh::bench {

class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override;
  // Over the repetitions of the benchmark named `name` (as printed, "/real_time" included,
  // without any "/repeats:N"):
  // the median of its bytes per second, or of its real time per iteration in seconds.
  std::optional<double> median_rate(const std::string& name) const;
  std::optional<double> median_seconds(const std::string& name) const;
  // How many repetitions were kept for `name`.
  std::size_t repetitions(const std::string& name) const;

 private:
  std::map<std::string, std::vector<double>> rates_, seconds_;
};

// The median of `values` (the mean of the middle two for an even count); nullopt when empty.
std::optional<double> median(std::vector<double> values);

// Prints "<label>: <a/b>" with three decimals and the number of repetitions behind it, or
// "<label>: -" when either figure is missing or b is zero.
void print_ratio(const std::string& label, std::optional<double> a, std::optional<double> b,
                 std::size_t reps);

// One cell of a ratio table: a over b.
struct RatioCell {
  std::optional<double> a, b;
};
// Prints `title`, then one line per row: its name and each cell's a/b with two decimals ("-"
// when either figure is missing or b is zero), under `headings`.
void print_ratio_table(const std::string& title, const std::vector<std::string>& headings,
                       const std::vector<std::pair<std::string, std::vector<RatioCell>>>& rows);

}  // namespace qfh::bench
