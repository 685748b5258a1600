// How much a TCP sender of ours lets the path hold: about what the path delivered lately in
// its quickest round trip, plus a small allowance. Loss-based congestion control fills a
// router's buffer ahead of a slow link (hundreds of ms on a home uplink); with this bound that
// buffer stays nearly empty and a full link holds up our own sender, where the screen's
// adaptation and the sender's order can act on it.
//
// The bound costs nothing where it limits nothing: a look at the path grants a credit (the room
// it found), and writes within it need no further look; near the bound the room is handed out
// in steps of at least one segment, at most one look per millisecond of the path's rate or
// per 64 KiB.
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "qfh/transport/path_bound.hpp"

namespace qfh::transport::detail {

// The largest step of room handed out near the bound, and what may be written without a look
// while the bound is not known yet.
inline constexpr std::size_t kLookEvery = 65536;
// What a socket of ours holds unsent at most (kUnsentLimit, framed.hpp, which cannot be
// included beside <linux/tcp.h>): holding that much, it takes more only once the path has.
inline constexpr std::uint64_t kUnsentHeld = 16384;

// Off only in the channel bench, which compares the same build with and without the bound.
inline std::atomic<bool> in_flight_bound_enabled{true};

// What one look at a socket gives: bytes unacknowledged or unsent, of those the unsent, the
// latest delivery-rate sample in bytes per second, the quickest round trip seen (0: not known
// yet), the segment size, and whether the connection can still carry our bytes.
struct PathSample {
  std::uint64_t queued = 0;
  std::uint64_t unsent = 0;
  std::uint64_t delivery_rate = 0;
  std::uint32_t min_rtt_us = 0;
  std::uint32_t mss = 0;
  bool open = true;
};

// The kernel's figures for TCP socket `fd`; nullopt when it has none to give (tcp_path.cpp).
std::optional<PathSample> sample_tcp_path(int fd);
// The pending error of socket `fd` (SO_ERROR, which clears it); 0 when there is none.
int take_socket_error(int fd);

class InFlightLimit {
 public:
  using Clock = std::chrono::steady_clock;
  struct Room {
    std::size_t bytes = 0;  // may be written now; 0: wait, then look again
    std::chrono::microseconds retry_after{0};
    // With 0 bytes: the socket holds all it may unsent (the peer's window is shut, or the path
    // is far behind), so the wait is for the socket to take more, not a timer.
    bool wait_writable = false;
  };

  // Whether a write of `want` bytes needs a look at the path first; without one it may take
  // them all. A `bulk` write (file data) keeps the shorter queue of kBulkAllowance.
  bool needs_look(std::size_t want, bool bulk = false) const {
    return want > (bulk ? bulk_credit_ : credit_) &&
           in_flight_bound_enabled.load(std::memory_order_relaxed);
  }
  // The room for a write of `want` bytes; nullopt: no bound (the rate or the round trip is not
  // known yet), and the next look comes after kLookEvery bytes.
  std::optional<Room> room(const PathSample& sample, std::size_t want, Clock::time_point now,
                           bool bulk = false);
  // No figures to be had: no bound for the next kLookEvery bytes.
  void unknown() { credit_ = bulk_credit_ = kLookEvery; }
  void wrote(std::size_t n) {
    credit_ -= std::min(credit_, n);
    bulk_credit_ -= std::min(bulk_credit_, n);
  }
  std::uint64_t rate() const { return rate_.rate(); }
  // What the socket should hold unsent at most after the last look: less for bulk data on a
  // slow path (bulk_unsent_limit). The socket's own setting is the caller's to keep in step.
  std::size_t unsent_limit() const { return unsent_limit_; }
  std::size_t socket_unsent_limit() const { return socket_unsent_limit_; }
  void set_socket_unsent_limit(std::size_t n) { socket_unsent_limit_ = n; }

 private:
  DeliveryRate rate_;
  std::size_t credit_ = 0;       // may be written before the next look
  std::size_t bulk_credit_ = 0;  // the same for bulk writes
  std::size_t unsent_limit_ = kUnsentHeld;
  std::size_t socket_unsent_limit_ = kUnsentHeld;  // as limit_unsent set it
};

}  // namespace qfh::transport::detail
