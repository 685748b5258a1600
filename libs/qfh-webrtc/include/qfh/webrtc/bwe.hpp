// Send-side bandwidth estimation from transport-wide feedback (delay gradient and loss), and
// the pacer that spreads packets over time at a rate derived from the estimate.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <optional>

#include "qfh/webrtc/common.hpp"
#include "qfh/webrtc/rtcp.hpp"

namespace qfh::webrtc {

struct BweSettings {
  double start_bps = 2'000'000;
  double min_bps = 30'000;
  double desired_bps = 12'000'000;
  // Relative delay growth (queueing seconds per second) above which the path is overused.
  double overuse_slope = 0.05;
  double increase_per_second = 0.08;  // multiplicative growth while the path is clear
  double decrease_factor = 0.85;      // applied to the delivered rate on overuse
  // Loss above `high_loss` lowers the estimate; below `low_loss` it may grow.
  double high_loss = 0.08;
  double low_loss = 0.02;
  std::size_t loss_window = 100;  // packets over which loss is measured
  Duration decrease_hold = std::chrono::milliseconds(300);
  std::size_t max_tracked = 4096;  // sent packets remembered for feedback
};

class BandwidthEstimator {
 public:
  explicit BandwidthEstimator(BweSettings s = {});
  void set_desired(double bps);
  void on_sent(std::uint16_t transport_seq, std::size_t bytes, Instant at);
  // True when the estimate changed.
  bool on_feedback(const TransportFeedback& fb, Instant now);
  double estimate() const { return estimate_; }
  // Latest measures, for tests and logs.
  double loss() const { return loss_; }
  double delay_slope() const { return slope_; }

 private:
  struct Sent {
    Instant at;
    std::size_t bytes;
  };
  std::int64_t unwrap(std::uint16_t seq) const;
  void clamp();

  BweSettings s_;
  double estimate_;
  double loss_ = 0, slope_ = 0;
  std::int64_t last_sent_ = -1;
  std::map<std::int64_t, Sent> sent_;
  // (arrival, accumulated delay variation) samples for the trend, in seconds.
  std::deque<std::pair<double, double>> trend_;
  double accumulated_ = 0;
  std::optional<std::pair<double, double>> previous_;  // (send, arrival) of the last received
  std::optional<Instant> last_update_, last_decrease_;
  std::deque<std::pair<Instant, std::size_t>> delivered_;
  std::deque<std::pair<std::size_t, std::size_t>>
      loss_window_;  // (reported, lost)  // (feedback time, bytes acked)
};

// Leaky-bucket pacer: packets queue here and leave at `pacing factor x rate`.
class Pacer {
 public:
  Pacer(std::size_t max_packets, Duration interval)
      : max_packets_(max_packets), interval_(interval) {}
  void set_rate(double bps) { rate_ = bps > 1000 ? bps : 1000; }
  // False when the queue is full (nothing is queued then).
  bool can_queue(std::size_t packets) const { return queue_.size() + packets <= max_packets_; }
  void push(Bytes packet) { queue_.push_back(std::move(packet)); }
  // The next packet allowed to leave at `now`.
  std::optional<Bytes> pop(Instant now);
  // When the head of the queue may leave, or none when empty.
  std::optional<Instant> next_send(Instant now) const;
  std::size_t queued() const { return queue_.size(); }
  void clear() { queue_.clear(); }

 private:
  void refill(Instant now);
  std::size_t max_packets_;
  Duration interval_;
  double rate_ = 1'000'000;
  double budget_ = 0;  // bytes that may leave now; negative is debt
  std::optional<Instant> last_;
  std::deque<Bytes> queue_;
};

}  // namespace qfh::webrtc
