// The first picture of a controller session step by step: one DEBUG line per step on
// app_lib::first_picture ("first picture: " and the step), each with `ms`, the milliseconds
// since the session started here (the host's answer had arrived). With the host's lines of
// the same steps they show where the time between Allow and the first picture painted goes.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>

#include "qfh/base/log.hpp"
#include "qfh/base/runtime.hpp"

namespace qfh::app {

inline constexpr const char* kFirstPictureTarget = "app_lib::first_picture";

enum class FirstPictureStep : std::uint8_t {
  Received = 1,    // the first screen unit is complete
  Decoded = 2,     // its picture was decoded here
  HandedOver = 4,  // an H.264 unit went to the page, which decodes it itself
  Painted = 8,     // the page drew its first picture
};

class FirstPictureTimeline {
 public:
  // The timeline of a new session starts now; the steps of an older one are not logged.
  void start(std::uint64_t session);
  // The `ms` field of the step's line the first time `session` reaches it, else none:
  //   if (auto ms = timeline.reach(n, FirstPictureStep::Decoded))
  //     log::debug(kFirstPictureTarget, "first picture: decoded", {*ms, {"width", w}});
  std::optional<log::Field> reach(std::uint64_t session, FirstPictureStep step);

 private:
  std::mutex mutex_;
  std::uint64_t session_ = 0;
  base::Clock::time_point start_{};
  std::uint8_t done_ = 0;
};

}  // namespace qfh::app
