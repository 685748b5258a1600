#include "qfh/admission/rate_limiter.hpp"

#include <iterator>

namespace qfh::admission {

template <class Key>
bool RateLimiter<Key>::expired(const RateWindow& w, base::Clock::time_point now) const {
  // A clock that reads earlier than the window's start counts as no time passed.
  auto elapsed = now > w.window_start ? now - w.window_start : base::Clock::duration::zero();
  return elapsed >= window_;
}

template <class Key>
bool RateLimiter<Key>::check(const Key& key, base::Clock::time_point now) {
  if (max_per_window_ == 0) return true;
  auto it = per_key_.find(key);
  if (it == per_key_.end()) {
    if (per_key_.size() >= max_keys_) {
      std::erase_if(per_key_, [&](const auto& entry) { return expired(entry.second, now); });
      if (per_key_.size() >= max_keys_) return false;
    }
    it = per_key_.emplace(key, RateWindow{now, 0}).first;
  } else if (expired(it->second, now)) {
    it->second = RateWindow{now, 0};
  }
  if (it->second.count >= max_per_window_) return false;
  ++it->second.count;
  return true;
}

template class RateLimiter<std::monostate>;
template class RateLimiter<boost::asio::ip::address>;
template class RateLimiter<transport::DeviceId>;

}  // namespace qfh::admission
