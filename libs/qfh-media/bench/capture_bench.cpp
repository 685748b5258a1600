// Milliseconds per captured frame on a 1920x1080 Xvfb screen. "full_change" repaints the whole
// screen before each capture, "typing" one letter-sized cell and a status cell (the painting is
// not timed); "no_change" measures the wait after which an unchanged screen hands out its
// previous frame again.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "qfh/media/capture.hpp"
#include "xvfb_fixture.hpp"

namespace {

using namespace qfh::media;

struct Screen {
  qfh::testing::Xvfb server{1920, 1080};
  std::unique_ptr<qfh::testing::XClient> client;
  Window win = 0;
  std::unique_ptr<CaptureSource> source;

  Screen() {
    if (!server.ok()) return;
    client = std::make_unique<qfh::testing::XClient>(server.display());
    win = client->create_window(0, 0, 1920, 1080, 0x000000);
    X11CaptureConfig config;
    config.display = server.display();
    if (auto s = open_x11_capture(config)) source = std::move(*s);
  }
};

Screen& screen() {
  static Screen s;
  return s;
}

void full_change(benchmark::State& state) {
  Screen& s = screen();
  if (!s.source) {
    state.SkipWithError("no Xvfb screen");
    return;
  }
  unsigned long colour = 0;
  std::optional<Frame> previous;
  for (auto _ : state) {
    state.PauseTiming();
    colour = (colour + 0x010203) & 0xFFFFFF;
    s.client->fill(s.win, 0, 0, 1920, 1080, colour);
    state.ResumeTiming();
    auto frame = s.source->capture();
    if (!frame || (previous && frame->same_as(*previous))) {
      state.SkipWithError("capture did not bring a new frame");
      return;
    }
    previous = std::move(*frame);
  }
  state.SetBytesProcessed(state.iterations() * 1920 * 1080 * 4);
}

void typing(benchmark::State& state) {
  Screen& s = screen();
  if (!s.source) {
    state.SkipWithError("no Xvfb screen");
    return;
  }
  std::optional<Frame> previous;
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const int col = i % 200, line = i / 200 % 60;
    s.client->fill(s.win, 64 + col * 8, 40 + line * 16, 7, 13, 0x101010 * (1 + i % 15));
    s.client->fill(s.win, 1700, 1060, 60, 13, 0x050505 * (i % 50));
    ++i;
    state.ResumeTiming();
    auto frame = s.source->capture();
    if (!frame || (previous && frame->same_as(*previous))) {
      state.SkipWithError("capture did not bring a new frame");
      return;
    }
    previous = std::move(*frame);
  }
}

void no_change(benchmark::State& state) {
  Screen& s = screen();
  if (!s.source) {
    state.SkipWithError("no Xvfb screen");
    return;
  }
  auto first = s.source->capture();
  if (!first) {
    state.SkipWithError("no first frame");
    return;
  }
  for (auto _ : state) {
    auto frame = s.source->capture();
    benchmark::DoNotOptimize(frame);
  }
}

BENCHMARK(full_change)
    ->Name("capture_1920x1080/full_change")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(typing)->Name("capture_1920x1080/typing")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(no_change)
    ->Name("capture_1920x1080/no_change")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
