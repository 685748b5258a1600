// system-latency: the time from an X change to the decoded picture in the controller's
// back-end, frames and bytes per second and the server's CPU time per frame, for our host on
// a 1920x1080 Xvfb with QFHC and with H.264 over the own protocol on loopback, and for Xvnc
// read by our VNC client, on the same scenes; then the relay tunnel's throughput. Prints
// figures only; a missing peer is reported as skipped.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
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
    if (r.pictures > 0) f.cpu_ms_per_frame = (cpu1 - cpu0) * 1000.0 / static_cast<double>(r.pictures);
    out.push_back(f);
  }
  return out;
}

void print_rows(const char* name, const std::vector<Figures>& rows) {
  std::printf("\n-- %s\n", name);
  std::printf("%-28s %9s %9s %7s %11s %12s %10s\n", "scene", "median ms", "p95 ms", "fps", "kB/s wire",
              "CPU ms/frame", "steps seen");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& f = rows[i];
    std::printf("%-28s %9.1f %9.1f %7.1f %11.1f %12.2f %5zu/%u\n", scenes()[i].name.c_str(), f.median_ms, f.p95_ms,
                f.fps, f.bytes_per_s / 1e3, f.cpu_ms_per_frame, f.seen, f.steps);
  }
}

void print_ratios(const char* name, const std::vector<Figures>& ours, const std::vector<Figures>& vnc) {
  std::printf("\n-- ratios %s (below 1: ours is lower)\n", name);
  std::printf("%-28s %9s %9s %7s %11s %12s\n", "scene", "median", "p95", "fps", "wire bytes", "CPU/frame");
  // "-" where the VNC figure is zero (nothing measured to divide by).
  auto ratio = [](double a, double b, int width) {
    char text[32];
    if (b > 0) std::snprintf(text, sizeof text, "%*.2f", width, a / b);
    else std::snprintf(text, sizeof text, "%*s", width, "-");
    return std::string(text);
  };
  for (std::size_t i = 0; i < ours.size() && i < vnc.size(); ++i) {
    const auto& a = ours[i];
    const auto& c = vnc[i];
    std::printf("%-28s %s %s %s %s %s\n", scenes()[i].name.c_str(), ratio(a.median_ms, c.median_ms, 9).c_str(),
                ratio(a.p95_ms, c.p95_ms, 9).c_str(), ratio(a.fps, c.fps, 7).c_str(),
                ratio(a.bytes_per_s, c.bytes_per_s, 11).c_str(), ratio(a.cpu_ms_per_frame, c.cpu_ms_per_frame, 12).c_str());
  }
}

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

std::vector<Figures> own_path(qfh::base::Runtime& rt, const std::string& display, OwnCodec codec, const char* name) {
  return play_path(name, display, [&](Recorder& r) { return open_own_path(rt, display, codec, r); });
}

std::vector<Figures> vnc_path(qfh::base::Runtime& rt, const char* name) {
  qfh::testing::Xvnc::Options options;
  options.geometry = std::to_string(kWidth) + "x" + std::to_string(kHeight);
  qfh::testing::Xvnc server(options);
  if (!server.running()) {
    std::printf("%s: skipped (Xvnc did not start; is tigervnc-standalone-server installed?)\n", name);
    return {};
  }
  return play_path(name, server.display(),
                   [&](Recorder& r) { return open_vnc_path(rt, server.port(), server.pid(), r); });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--host") == 0)
    return host_main(argv[2], static_cast<std::uint16_t>(std::atoi(argv[3])));
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("system-latency: X change to decoded picture in the controller, 1920x1080, loopback\n");
  std::printf("(CPU ms/frame: our host process, or the Xvnc process, which also draws the X scene)\n");
  std::vector<Figures> qfhc, h264, vnc;
  {
    qfh::testing::Xvfb xvfb(kWidth, kHeight);
    if (!xvfb.ok()) {
      std::printf("(a) own protocol, QFHC: skipped (Xvfb did not start)\n");
      std::printf("(b) own protocol, H.264: skipped (Xvfb did not start)\n");
    } else {
      qfh::base::Runtime rt(2, 2);
      qfhc = own_path(rt, xvfb.display(), OwnCodec::Qfhc, "(a) own protocol, QFHC");
      h264 = own_path(rt, xvfb.display(), OwnCodec::H264, "(b) own protocol, H.264");
    }
  }
  {
    qfh::base::Runtime rt(2, 2);
    vnc = vnc_path(rt, "(c) Xvnc read by our VNC client");
  }
  if (!vnc.empty()) {
    if (!qfhc.empty()) print_ratios("(a)/(c)", qfhc, vnc);
    if (!h264.empty()) print_ratios("(b)/(c)", h264, vnc);
  }
  tunnel_figures();
  std::printf("\nfile transfer beside scp: reported by qfh-transfer-bench\n");
  return 0;
}
