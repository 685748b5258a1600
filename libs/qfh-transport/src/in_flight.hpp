// How much a TCP sender of ours lets the path hold: about what the path delivered lately in
// its quickest round trip, plus a small allowance. Loss-based congestion control fills a
// router's buffer ahead of a slow link (hundreds of ms on a home uplink); with this bound that
// buffer stays nearly empty and a full link holds up our own sender, where the screen's
// adaptation and the sender's order can act on it.
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace qfh::transport::detail {

// The standing queue the bound allows in the path, on top of its quickest round trip.
inline constexpr std::chrono::milliseconds kQueueAllowance{40};
// Never less than this in flight: a slow start after a quiet spell has something to measure.
inline constexpr std::size_t kInFlightFloor = 16384;
// The delivery rate is the largest sample of the last one to two of these windows.
inline constexpr std::chrono::milliseconds kRateWindow{1000};

// Off only in the channel bench, which compares the same build with and without the bound.
inline std::atomic<bool> in_flight_bound_enabled{true};

// What one look at a socket gives: bytes unacknowledged or unsent, the latest delivery-rate
// sample in bytes per second, and the quickest round trip seen (0: not known yet).
struct PathSample {
  std::uint64_t queued = 0;
  std::uint64_t delivery_rate = 0;
  std::uint32_t min_rtt_us = 0;
};

// The kernel's figures for TCP socket `fd`; nullopt when it has none to give (tcp_path.cpp).
std::optional<PathSample> sample_tcp_path(int fd);

class InFlightLimit {
 public:
  using Clock = std::chrono::steady_clock;
  struct Room {
    std::size_t bytes = 0;  // may be written now; 0: wait `retry_after`, then look again
    std::chrono::microseconds retry_after{0};
  };
  // nullopt: no bound (the rate or the round trip is not known yet).
  std::optional<Room> room(const PathSample& sample, Clock::time_point now);
  std::uint64_t rate() const { return std::max(previous_max_, current_max_); }

 private:
  Clock::time_point window_start_{};
  std::uint64_t previous_max_ = 0, current_max_ = 0;
};

}  // namespace qfh::transport::detail
