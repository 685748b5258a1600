// The figures of one path over every scene: median and p95 change-to-picture, pictures and
// wire bytes per second, the server's CPU time per picture.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "paths.hpp"
#include "scenes.hpp"

namespace qfh::bench {

struct Figures {
  bool ok = false;
  double median_ms = 0, p95_ms = 0, fps = 0, bytes_per_s = 0, cpu_ms_per_frame = 0;
  std::size_t seen = 0;
  std::uint32_t steps = 0;
};

double percentile(std::vector<double> v, double p);
// The latencies of one record (median, p95, steps seen of steps drawn).
Figures latencies_of(const SceneRecord& r);

// Whether scene `index` (from 0) is played: the environment's QFH_LINK_BENCH_SCENES, when set,
// lists the chosen ones by number from 1 ("2,3").
bool scene_chosen(std::size_t index);

// Plays every chosen scene on `stage` while `path` decodes; one row per scene (an empty one,
// not `ok`, for a scene not chosen).
std::vector<Figures> measure(Stage& stage, ScreenPath& path, Recorder& recorder);

// Prints one path's rows under `name`.
void print_rows(const char* name, const std::vector<Figures>& rows);

using PathOpener =
    std::function<std::expected<std::unique_ptr<ScreenPath>, std::string>(Recorder&)>;

using AfterScenes = std::function<void(Stage&, ScreenPath&, Recorder&)>;

// Opens one path with `open` and plays every scene on `display` (`width` x `height`) through
// it, then `after` while the path is still open; prints its rows, or why it was skipped (then
// no rows and no `after`).
std::vector<Figures> play_path(const char* name, const std::string& display, int width, int height,
                               const PathOpener& open, const AfterScenes& after = {});

}  // namespace qfh::bench
