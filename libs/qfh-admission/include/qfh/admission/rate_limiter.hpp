// A fixed-window limiter over keys: at most `max_per_window` events per key in each window,
// at most `max_keys` keys tracked. A window opens at the first event after the previous one of
// that key ran out; refused events neither extend nor restart it.
//
//   RateLimiter<boost::asio::ip::address> per_ip(60s, 4096, 5);
//   if (!per_ip.check(key, base::Clock::now())) drop();
//
// Instantiated for std::monostate (one window for everything), IP addresses and DeviceId.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <variant>

#include <boost/asio/ip/address.hpp>

#include "qfh/base/runtime.hpp"
#include "qfh/transport/ids.hpp"

namespace qfh::admission {

struct RateWindow {
  base::Clock::time_point window_start{};
  std::uint32_t count = 0;  // events allowed in the current window
};

template <class Key>
class RateLimiter {
 public:
  // `max_per_window` 0 switches the limit off.
  RateLimiter(base::Clock::duration window, std::size_t max_keys, std::uint32_t max_per_window)
      : window_(window), max_keys_(max_keys), max_per_window_(max_per_window) {}

  // True when one more event for `key` is allowed at `now` (and counts it).
  bool check(const Key& key, base::Clock::time_point now);
  std::size_t tracked() const { return per_key_.size(); }

 private:
  bool expired(const RateWindow& w, base::Clock::time_point now) const;

  base::Clock::duration window_;
  std::unordered_map<Key, RateWindow> per_key_;
  std::size_t max_keys_;
  std::uint32_t max_per_window_;
};

extern template class RateLimiter<std::monostate>;
extern template class RateLimiter<boost::asio::ip::address>;
extern template class RateLimiter<transport::DeviceId>;

}  // namespace qfh::admission
