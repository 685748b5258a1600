#include "measure.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace qfh::bench {

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const double rank = p * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(rank);
  const auto hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (rank - static_cast<double>(lo));
}

Figures latencies_of(const SceneRecord& r) {
  Figures f;
  f.ok = true;
  f.seen = r.latencies_ms.size();
  f.steps = r.steps;
  f.median_ms = percentile(r.latencies_ms, 0.5);
  f.p95_ms = percentile(r.latencies_ms, 0.95);
  return f;
}

bool scene_chosen(std::size_t index) {
  const char* text = std::getenv("QFH_LINK_BENCH_SCENES");
  if (!text || !*text) return true;
  std::stringstream in(text);
  for (std::string word; std::getline(in, word, ',');)
    if (word == std::to_string(index + 1)) return true;
  return false;
}

std::vector<Figures> measure(Stage& stage, ScreenPath& path, Recorder& recorder) {
  std::vector<Figures> out;
  for (std::size_t i = 0; i < scenes().size(); ++i) {
    if (!scene_chosen(i)) {
      out.emplace_back();
      continue;
    }
    const std::uint64_t bytes0 = path.bytes_received();
    const double cpu0 = process_cpu_seconds(path.server_pid());
    SceneRecord r = stage.play(i, recorder);
    const std::uint64_t bytes1 = path.bytes_received();
    const double cpu1 = process_cpu_seconds(path.server_pid());
    Figures f = latencies_of(r);
    if (r.seconds > 0) {
      f.fps = static_cast<double>(r.pictures) / r.seconds;
      f.bytes_per_s = static_cast<double>(bytes1 - bytes0) / r.seconds;
    }
    if (r.pictures > 0)
      f.cpu_ms_per_frame = (cpu1 - cpu0) * 1000.0 / static_cast<double>(r.pictures);
    out.push_back(f);
  }
  return out;
}

void print_rows(const char* name, const std::vector<Figures>& rows) {
  std::printf("\n-- %s\n", name);
  std::printf("%-28s %9s %9s %7s %11s %12s %10s\n", "scene", "median ms", "p95 ms", "fps",
              "kB/s wire", "CPU ms/frame", "steps seen");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& f = rows[i];
    if (!f.ok) continue;
    std::printf("%-28s %9.1f %9.1f %7.1f %11.1f %12.2f %5zu/%u\n", scenes()[i].name.c_str(),
                f.median_ms, f.p95_ms, f.fps, f.bytes_per_s / 1e3, f.cpu_ms_per_frame, f.seen,
                f.steps);
  }
}

std::vector<Figures> play_path(const char* name, const std::string& display, int width, int height,
                               const PathOpener& open, const AfterScenes& after) {
  Recorder recorder;
  Stage stage(display, width, height);
  if (!stage.ok()) {
    std::printf("%s: skipped (the display %s did not open)\n", name, display.c_str());
    return {};
  }
  auto path = open(recorder);
  if (!path) {
    std::printf("%s: skipped (%s)\n", name, path.error().c_str());
    return {};
  }
  auto rows = measure(stage, **path, recorder);
  print_rows(name, rows);
  if (after) after(stage, **path, recorder);
  return rows;
}

}  // namespace qfh::bench
