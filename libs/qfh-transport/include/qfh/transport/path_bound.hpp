// The bound every session path of ours keeps on what it has in flight: about what the path
// delivered lately in its quickest round trip, plus a small allowance. The TCP streams and the
// QUIC path share it, so a slow link's router buffer stays nearly empty on each.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qfh::transport {

// The standing queue the bound allows in the path, on top of its quickest round trip.
inline constexpr std::chrono::milliseconds kQueueAllowance{40};
// The same for bulk data (file chunks): enough to keep the link busy, while input and pictures
// written next find the path's queue nearly empty instead of 40 ms of file data in it.
inline constexpr std::chrono::milliseconds kBulkAllowance{10};
// Never less than this in flight: a slow start after a quiet spell has something to measure.
inline constexpr std::size_t kInFlightFloor = 16384;
// What a path carrying bulk data holds unsent at most: two segments and a millisecond at its
// rate. After a loss cuts the congestion window the unsent bytes drain at a fraction of the
// link's rate, and input written next waits behind all of them.
inline constexpr std::size_t kBulkUnsentSegments = 2;
inline constexpr std::chrono::microseconds kBulkUnsentSpan{1000};
// The delivery rate is the largest sample of the last one to two of these windows.
inline constexpr std::chrono::milliseconds kRateWindow{1000};

// A path's recent delivery rate in bytes per second. Samples taken while our writes did not
// fill the link are low, never high: the largest counts.
class DeliveryRate {
 public:
  using Clock = std::chrono::steady_clock;
  // Counts one sample (0: none this time) and moves the window on at `now`.
  void note(std::uint64_t sample, Clock::time_point now);
  std::uint64_t rate() const { return previous_max_ > current_max_ ? previous_max_ : current_max_; }

 private:
  Clock::time_point window_start_{};
  std::uint64_t previous_max_ = 0, current_max_ = 0;
};

// What may be in flight at `rate` over a path whose quickest round trip is `min_rtt_us`, with
// `allowance` of standing queue.
std::uint64_t in_flight_bound(std::uint64_t rate, std::uint64_t min_rtt_us,
                              std::chrono::microseconds allowance = kQueueAllowance);

// What bulk data may keep unsent at `rate` with segments of `segment` bytes, within `limit`
// (what the path holds unsent otherwise).
std::size_t bulk_unsent_limit(std::uint64_t rate, std::size_t segment, std::size_t limit);

}  // namespace qfh::transport
