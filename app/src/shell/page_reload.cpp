#include "shell/page_reload.hpp"

namespace qfh::shell {

bool ReloadBound::page_ended(Clock::time_point now) {
  while (!ends_.empty() && now - ends_.front() >= kWindow) ends_.pop_front();
  ends_.push_back(now);
  return ends_.size() < kEndsGivenUp;
}

}  // namespace qfh::shell
