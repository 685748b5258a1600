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

#include "measure.hpp"
#include "paths.hpp"
#include "scenes.hpp"
#include "tunnel.hpp"
#include "xvnc_fixture.hpp"
// Last: the X headers define macros (None, Status, ...) that the headers above must not see.
#include "xvfb_fixture.hpp"

namespace {

using namespace qfh::bench;

constexpr int kWidth = 1920, kHeight = 1080;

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

std::vector<Figures> own_path(qfh::base::Runtime& rt, const std::string& display, OwnCodec codec,
                              const char* name) {
  return play_path(name, display, kWidth, kHeight,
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
  return play_path(name, server.display(), kWidth, kHeight,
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
  if (auto hosted = host_main_if_asked(argc, argv)) return *hosted;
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
