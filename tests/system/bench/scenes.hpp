// The scenes of the latency benchmark, drawn with Xlib on one display, and the record of when
// each step was drawn and when the controller's decoded picture first showed it. Every step
// ends with a marker in the top-left corner: two 32x32 squares whose colours (each channel 0
// or 255) number the step, so the controller finds the step by pixel content alone.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qfh::bench {

using Clock = std::chrono::steady_clock;

// Where the controller reads the two marker squares (their centres).
inline constexpr int kMarkerSquare = 32;
inline constexpr int kSampleAx = 16, kSampleBx = 48, kSampleY = 16;
// Step numbers cycle through 1..63; 0 (both squares black) is never drawn.
inline constexpr int kMarkerCodes = 64;

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// The step code of the two sampled colours (lossy pictures are read by halves of each channel).
int marker_code(Rgb a, Rgb b);
// The code of the `step`-th step (1..63).
int step_code(std::uint32_t step);

// What one scene produced on one path.
struct SceneRecord {
  std::vector<double> latencies_ms;  // per step seen, from its marker draw to the decoded picture
  std::uint32_t steps = 0;           // steps drawn
  std::uint64_t pictures = 0;        // decoded pictures while the scene ran
  double seconds = 0;                // from the first step to the last picture
};

// Shared by the drawing thread and the controller's decoder.
class Recorder {
 public:
  void begin();
  // The drawer is about to draw the marker of a step with `code`.
  void expect(int code, Clock::time_point drawn);
  // A decoded picture showing `code` (-1: unreadable) at `shown`.
  void picture(int code, Clock::time_point shown);
  // Whether the step with `code` drawn last was seen.
  bool seen_last() const;
  SceneRecord end();

 private:
  struct Step {
    Clock::time_point drawn;
    bool seen = false;
  };
  mutable std::mutex mutex_;
  bool active_ = false;
  Clock::time_point started_, last_picture_;
  std::optional<Step> steps_[kMarkerCodes];
  int last_code_ = -1;
  SceneRecord record_;
};

struct SceneSpec {
  std::string name;
  double steps_per_second = 30;
  std::chrono::milliseconds length{4000};
};

// The scenes in the order they are played.
const std::vector<SceneSpec>& scenes();

// One X display the scenes are drawn on: a full-screen backdrop and the marker window on top.
class Stage {
 public:
  Stage(const std::string& display, int width, int height);
  ~Stage();
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;
  bool ok() const;
  // Draws one neutral step with a marker (for the first picture of a path).
  void mark(Recorder& recorder, std::uint32_t step);
  // Plays scene `index` at its pace for its length (or `length`), a marker after every step;
  // then waits (bounded) until the last step was seen and removes the scene's windows.
  SceneRecord play(std::size_t index, Recorder& recorder,
                   std::optional<std::chrono::milliseconds> length = std::nullopt);
  // The typing echo: `presses` times, `press` sends a key to the focused window of this
  // display, which draws the next marker when the key arrives; each step is timed from the
  // press to the controller's picture of its marker.
  SceneRecord typing(Recorder& recorder, const std::function<bool()>& press, int presses);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qfh::bench
