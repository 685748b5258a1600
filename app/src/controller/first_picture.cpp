#include "controller/first_picture.hpp"

#include <fmt/format.h>

#include <chrono>

namespace qfh::app {

void FirstPictureTimeline::start(std::uint64_t session) {
  {
    std::lock_guard lock(mutex_);
    session_ = session;
    start_ = base::Clock::now();
    done_ = 0;
  }
  log::debug(
      kFirstPictureTarget, "first picture: session started",
      {log::Field::plain("ms", "0.0"), {"session", static_cast<unsigned long long>(session)}});
}

std::optional<log::Field> FirstPictureTimeline::reach(std::uint64_t session,
                                                      FirstPictureStep step) {
  base::Clock::time_point start;
  {
    std::lock_guard lock(mutex_);
    const auto bit = static_cast<std::uint8_t>(step);
    if (session == 0 || session != session_ || (done_ & bit) != 0) return std::nullopt;
    done_ |= bit;
    start = start_;
  }
  if (!log::enabled(log::Level::Debug, kFirstPictureTarget)) return std::nullopt;
  const double ms = std::chrono::duration<double, std::milli>(base::Clock::now() - start).count();
  return log::Field::plain("ms", fmt::format("{:.1f}", ms));
}

}  // namespace qfh::app
