// Drawn recordings: record_frame on 100 moving 1920x1080 pictures (one per 100 ms slot, so
// every picture is encoded and written), beside FFmpeg's MJPEG-in-AVI encoder fed the same
// pictures through a pipe. Figures: milliseconds and bytes per picture.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>

#include "recording/recording.hpp"
#include "app_state.hpp"
#include "ws_echo_server.hpp"

namespace {

namespace fs = std::filesystem;
using qfh::app::AppState;
constexpr std::uint32_t kW = 1920, kH = 1080;
constexpr int kPictures = 100;
constexpr int kDistinct = 10;  // pictures cycle through 10 positions of the moving parts

// A desktop-like picture: a gradient, rows of "text" and a window that moves with `step`.
std::vector<std::uint8_t> picture(int step) {
  std::vector<std::uint8_t> p(std::size_t{kW} * kH * 4);
  for (std::uint32_t y = 0; y < kH; ++y)
    for (std::uint32_t x = 0; x < kW; ++x) {
      auto* px = &p[(std::size_t{y} * kW + x) * 4];
      const bool text = (y % 18) < 11 && ((x * 7 + y * 13 + (x / 9) * 31) % 5) < 2;
      const bool window = x >= 300u + 60u * step && x < 1100u + 60u * step && y >= 200 && y < 800;
      std::uint8_t v = static_cast<std::uint8_t>(window ? 235 : 40 + y * 120 / kH);
      if (text) v = window ? 20 : 220;
      px[0] = v, px[1] = v, px[2] = static_cast<std::uint8_t>(window ? v : v / 2), px[3] = 255;
    }
  return p;
}

const std::vector<std::vector<std::uint8_t>>& pictures() {
  static const auto made = [] {
    std::vector<std::vector<std::uint8_t>> v;
    for (int i = 0; i < kDistinct; ++i) v.push_back(picture(i));
    return v;
  }();
  return made;
}

void BM_RecordFrame(benchmark::State& st) {
  qfh::testing::TempDir dir;
  qfh::base::Runtime runtime{1, 1};
  double ms_total = 0, bytes_total = 0;
  int runs = 0;
  for (auto _ : st) {
    AppState state(runtime.executor(), qfh::transport::Identity::generate(), false);
    const fs::path path = dir.path() / ("r" + std::to_string(runs) + ".avi");
    qfh::app::SessionRecording rec;
    rec.id = 1;
    rec.path = path;
    rec.start_instant = std::chrono::steady_clock::now();
    rec.sink = qfh::app::FrameSink{qfh::app::RecordingFile(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600))};
    const auto start = rec.start_instant;
    state.recording.current = std::move(rec);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kPictures; ++i)
      qfh::app::record_frame_at(state.recording, pictures()[i % kDistinct], kW, kH,
                                start + std::chrono::milliseconds(100 * i));
    const auto t1 = std::chrono::steady_clock::now();
    const auto& sink = std::get<qfh::app::FrameSink>(state.recording.current->sink);
    if (!sink.writer || sink.writer->chunk_count != kPictures)
      st.SkipWithError("pictures were not all written");
    ms_total += std::chrono::duration<double, std::milli>(t1 - t0).count();
    bytes_total += sink.writer ? static_cast<double>(sink.writer->size) : 0;
    ++runs;
  }
  st.counters["ms_per_picture"] = ms_total / (runs * kPictures);
  st.counters["bytes_per_picture"] = bytes_total / (runs * kPictures);
}

void BM_FfmpegMjpeg(benchmark::State& st) {
  qfh::testing::TempDir dir;
  double ms_total = 0, bytes_total = 0;
  int runs = 0;
  for (auto _ : st) {
    const fs::path out = dir.path() / "ffmpeg.avi";
    const std::string cmd =
        "ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt bgra -s 1920x1080 -r 10 -i - "
        "-c:v mjpeg -q:v 5 -f avi '" +
        out.string() + "'";
    const auto t0 = std::chrono::steady_clock::now();
    FILE* pipe = ::popen(cmd.c_str(), "w");
    if (pipe == nullptr) {
      st.SkipWithError("cannot start ffmpeg");
      return;
    }
    for (int i = 0; i < kPictures; ++i) {
      const auto& p = pictures()[i % kDistinct];
      std::fwrite(p.data(), 1, p.size(), pipe);
    }
    if (::pclose(pipe) != 0) st.SkipWithError("ffmpeg failed");
    const auto t1 = std::chrono::steady_clock::now();
    ms_total += std::chrono::duration<double, std::milli>(t1 - t0).count();
    std::error_code ec;
    bytes_total += static_cast<double>(fs::file_size(out, ec));
    ++runs;
  }
  st.counters["ms_per_picture"] = ms_total / (runs * kPictures);
  st.counters["bytes_per_picture"] = bytes_total / (runs * kPictures);
}

BENCHMARK(BM_RecordFrame)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FfmpegMjpeg)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
