// The screen thread's start ahead of the session: started while the consent prompt is open, it
// opens the capture source and builds the H.264 encoder for the screen's current size, then
// waits. Nothing is read from the screen and nothing is sent before it is released into the
// screen loop with the loop's other inputs; cancelled, it releases what it made and ends.
//
//   auto gate = std::make_shared<ScreenGate>();
//   std::thread t(run_prepared_screen, std::move(prepare_args), gate);
//   gate->release(std::move(loop_args));   // after Allow; or gate->cancel() after a refusal
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "qfh/media/capture.hpp"
#include "qfh/media/h264.hpp"
#include "qfh/media/screen_loop.hpp"

namespace qfh::media {

// What the screen thread opened and built before the session started.
struct PreparedScreen {
  std::unique_ptr<CaptureSource> source;
  std::unique_ptr<VideoEncoder> h264;  // for the screen's size when it was opened, or none
  EncoderParams h264_params;
};

class ScreenGate {
 public:
  void release(ScreenLoopArgs args);
  void cancel();
  // The thread's side: blocks until release() (its inputs) or cancel() (none).
  std::optional<ScreenLoopArgs> wait();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<ScreenLoopArgs> args_;
  bool cancelled_ = false;
};

struct ScreenPrepareArgs {
  std::function<std::unique_ptr<CaptureSource>()> capture_factory;
  std::optional<H264Inputs> h264;  // absent: no encoder is built ahead
  std::chrono::steady_clock::time_point timeline_start{};
};

// Opens the source and builds the encoder (a failed build leaves none: the loop tries again).
PreparedScreen prepare_screen(const ScreenPrepareArgs& args);
// The body of such a thread: prepare_screen, then the loop once released.
void run_prepared_screen(ScreenPrepareArgs args, std::shared_ptr<ScreenGate> gate);
// The loop with the source made ready (its capture factory unused) and the encoder, if any.
void run_screen_loop_prepared(ScreenLoopArgs args, PreparedScreen prepared);

}  // namespace qfh::media
