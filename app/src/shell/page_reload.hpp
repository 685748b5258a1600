// How often a window's page is loaded again after its web process ended: a page that keeps
// ending (a crash at every start) is given up instead of being reloaded for ever.
#pragma once
#include <chrono>
#include <cstddef>
#include <deque>

namespace qfh::shell {

class ReloadBound {
 public:
  using Clock = std::chrono::steady_clock;
  // The third end within a minute gives the page up.
  static constexpr std::size_t kEndsGivenUp = 3;
  static constexpr Clock::duration kWindow = std::chrono::minutes(1);

  // Notes an end of the page at `now`; true when the page is to be loaded again.
  bool page_ended(Clock::time_point now);

 private:
  std::deque<Clock::time_point> ends_;
};

}  // namespace qfh::shell
