// system-latency: the time from an X change to the decoded picture in the controller's
// back-end, frames and bytes per second and the server's CPU time per frame, for our host on
// a 1920x1080 Xvfb with QFHC and with H.264 over the own protocol on loopback, and for Xvnc
// read by our VNC client, on the same scenes; every path once on a quiet machine and once
// with a CPU hog on half the cores; then the relay tunnel's throughput. Prints figures only; a
// missing peer is reported as skipped.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "paths.hpp"
#include "scenes.hpp"
#include "tunnel.hpp"
#include "xvnc_fixture.hpp"
// Last: the X headers define macros (None, Status, ...) that the headers above must not see.
#include "xvfb_fixture.hpp"

namespace {

using namespace qfh::bench;

constexpr int kWidth = 1920, kHeight = 1080;

struct Figures {
  bool ok = false;
  double median_ms = 0, p95_ms = 0, fps = 0, bytes_per_s = 0, cpu_ms_per_frame = 0;
  std::size_t seen = 0;
  std::uint32_t steps = 0;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const double rank = p * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(rank);
  const auto hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (rank - static_cast<double>(lo));
}

// Plays every scene on `stage` while `path` decodes; one row per scene.
std::vector<Figures> measure(Stage& stage, ScreenPath& path, Recorder& recorder) {
  std::vector<Figures> out;
  for (std::size_t i = 0; i < scenes().size(); ++i) {
    const std::uint64_t bytes0 = path.bytes_received();
    const double cpu0 = process_cpu_seconds(path.server_pid());
    SceneRecord r = stage.play(i, recorder);
    const std::uint64_t bytes1 = path.bytes_received();
    const double cpu1 = process_cpu_seconds(path.server_pid());
    Figures f;
    f.ok = true;
    f.seen = r.latencies_ms.size();
    f.steps = r.steps;
    f.median_ms = percentile(r.latencies_ms, 0.5);
    f.p95_ms = percentile(r.latencies_ms, 0.95);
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
    std::printf("%-28s %9.1f %9.1f %7.1f %11.1f %12.2f %5zu/%u\n", scenes()[i].name.c_str(),
                f.median_ms, f.p95_ms, f.fps, f.bytes_per_s / 1e3, f.cpu_ms_per_frame, f.seen,
                f.steps);
  }
}

// Ours against VNC per scene, the quiet figures beside the loaded ones.
void print_ratios(const char* name, const std::vector<Figures>& ours,
                  const std::vector<Figures>& vnc, const std::vector<Figures>& ours_loaded,
                  const std::vector<Figures>& vnc_loaded) {
  std::printf("\n-- ratios %s (below 1: ours is lower; quiet | loaded)\n", name);
  std::printf("%-28s %17s %17s %15s %17s %17s\n", "scene", "median", "p95", "fps", "wire bytes",
              "CPU/frame");
  // "-" where a figure is missing or the VNC figure is zero (nothing measured to divide by).
  auto ratio = [](const std::vector<Figures>& a, const std::vector<Figures>& b, std::size_t i,
                  double Figures::*field, int width) {
    char text[32];
    if (i < a.size() && i < b.size() && b[i].*field > 0)
      std::snprintf(text, sizeof text, "%*.2f", width, a[i].*field / b[i].*field);
    else
      std::snprintf(text, sizeof text, "%*s", width, "-");
    return std::string(text);
  };
  auto pair = [&](std::size_t i, double Figures::*field, int width) {
    return ratio(ours, vnc, i, field, width) + " |" +
           ratio(ours_loaded, vnc_loaded, i, field, width);
  };
  for (std::size_t i = 0; i < scenes().size() && (i < ours.size() || i < ours_loaded.size()); ++i) {
    std::printf("%-28s %s %s %s %s %s\n", scenes()[i].name.c_str(),
                pair(i, &Figures::median_ms, 7).c_str(), pair(i, &Figures::p95_ms, 7).c_str(),
                pair(i, &Figures::fps, 6).c_str(), pair(i, &Figures::bytes_per_s, 7).c_str(),
                pair(i, &Figures::cpu_ms_per_frame, 7).c_str());
  }
}

// Busy threads on half the cores for as long as it lives: the load of a parallel build.
class CpuHog {
 public:
  CpuHog() {
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores / 2; ++i)
      threads_.emplace_back([this] {
        std::uint64_t x = 1;
        while (!stop_.load(std::memory_order_relaxed))
          x = x * 6364136223846793005ull + 1442695040888963407ull;
        sink_.fetch_add(x, std::memory_order_relaxed);
      });
  }
  ~CpuHog() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  std::size_t threads() const { return threads_.size(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sink_{0};
  std::vector<std::thread> threads_;
};

// Opens one path with `open(recorder)` and plays every scene on `display` through it.
template <class Open>
std::vector<Figures> play_path(const char* name, const std::string& display, Open open) {
  Recorder recorder;
  Stage stage(display, kWidth, kHeight);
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
  return rows;
}

std::vector<Figures> own_path(qfh::base::Runtime& rt, const std::string& display, OwnCodec codec,
                              const char* name) {
  return play_path(name, display,
                   [&](Recorder& r) { return open_own_path(rt, display, codec, r); });
}

std::vector<Figures> vnc_path(qfh::base::Runtime& rt, const char* name) {
  qfh::testing::Xvnc::Options options;
  options.geometry = std::to_string(kWidth) + "x" + std::to_string(kHeight);
  qfh::testing::Xvnc server(options);
  if (!server.running()) {
    std::printf("%s: skipped (Xvnc did not start; is tigervnc-standalone-server installed?)\n",
                name);
    return {};
  }
  return play_path(name, server.display(),
                   [&](Recorder& r) { return open_vnc_path(rt, server.port(), server.pid(), r); });
}

// The three paths, each on a display of its own, with `load` added to every name.
struct Round {
  std::vector<Figures> qfhc, h264, vnc;
};
Round play_round(const std::string& load) {
  Round out;
  const std::string a = "(a) own protocol, QFHC" + load, b = "(b) own protocol, H.264" + load,
                    c = "(c) Xvnc read by our VNC client" + load;
  {
    qfh::testing::Xvfb xvfb(kWidth, kHeight);
    if (!xvfb.ok()) {
      std::printf("%s: skipped (Xvfb did not start)\n", a.c_str());
      std::printf("%s: skipped (Xvfb did not start)\n", b.c_str());
    } else {
      qfh::base::Runtime rt(2, 2);
      out.qfhc = own_path(rt, xvfb.display(), OwnCodec::Qfhc, a.c_str());
      out.h264 = own_path(rt, xvfb.display(), OwnCodec::H264, b.c_str());
    }
  }
  {
    qfh::base::Runtime rt(2, 2);
    out.vnc = vnc_path(rt, c.c_str());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--host") == 0)
    return host_main(argv[2], static_cast<std::uint16_t>(std::atoi(argv[3])));
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf(
      "system-latency: X change to decoded picture in the controller, 1920x1080, loopback\n");
  std::printf(
      "(CPU ms/frame: our host process, or the Xvnc process, which also draws the X scene)\n");
  const Round quiet = play_round(" (quiet)");
  Round loaded;
  {
    CpuHog hog;
    loaded = play_round(" (loaded: " + std::to_string(hog.threads()) + " busy threads)");
  }
  if (!quiet.vnc.empty() || !loaded.vnc.empty()) {
    print_ratios("(a)/(c)", quiet.qfhc, quiet.vnc, loaded.qfhc, loaded.vnc);
    print_ratios("(b)/(c)", quiet.h264, quiet.vnc, loaded.h264, loaded.vnc);
  }
  tunnel_figures();
  std::printf("\nfile transfer beside scp: reported by qfh-transfer-bench\n");
  return 0;
}
