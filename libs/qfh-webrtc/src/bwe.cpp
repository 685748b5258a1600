#include "qfh/webrtc/bwe.hpp"

#include <algorithm>
#include <cmath>

namespace qfh::webrtc {
namespace {

constexpr double kPacingFactor = 2.5;
constexpr std::size_t kTrendWindow = 20;

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

BandwidthEstimator::BandwidthEstimator(BweSettings s) : s_(s), estimate_(s.start_bps) { clamp(); }

void BandwidthEstimator::set_desired(double bps) {
  if (std::isfinite(bps) && bps > 0) s_.desired_bps = bps;
  clamp();
}

void BandwidthEstimator::clamp() {
  if (!std::isfinite(estimate_)) estimate_ = s_.start_bps;
  double hi = std::max(s_.desired_bps, s_.min_bps);
  estimate_ = std::clamp(estimate_, s_.min_bps, hi);
}

std::int64_t BandwidthEstimator::unwrap(std::uint16_t seq) const {
  if (last_sent_ < 0) return seq;
  std::int16_t diff = std::int16_t(seq - std::uint16_t(last_sent_));
  return last_sent_ + diff;
}

void BandwidthEstimator::on_sent(std::uint16_t seq, std::size_t bytes, Instant at) {
  std::int64_t u = unwrap(seq);
  last_sent_ = std::max(last_sent_, u);
  sent_[u] = {at, bytes};
  while (sent_.size() > s_.max_tracked) sent_.erase(sent_.begin());
}

bool BandwidthEstimator::on_feedback(const TransportFeedback& fb, Instant now) {
  double before = estimate_;
  std::size_t reported = 0, lost = 0, acked_bytes = 0;
  for (const auto& p : fb.packets) {
    auto it = sent_.find(unwrap(p.sequence));
    if (it == sent_.end()) continue;
    ++reported;
    if (!p.received) {
      ++lost;
      continue;
    }
    acked_bytes += it->second.bytes;
    double send = seconds(it->second.at.time_since_epoch());
    double arrival = double(p.arrival_us) / 1e6;
    if (previous_) {
      double d = (arrival - previous_->second) - (send - previous_->first);
      // A reordered or wildly late sample says nothing about the queue.
      if (std::isfinite(d) && std::abs(d) < 1.0 && arrival >= previous_->second) {
        accumulated_ += d;
        trend_.emplace_back(arrival, accumulated_);
        while (trend_.size() > kTrendWindow) trend_.pop_front();
      }
    }
    previous_ = {send, arrival};
  }
  // Forget what feedback has covered.
  if (!fb.packets.empty()) {
    std::int64_t last = unwrap(std::uint16_t(fb.base_sequence + fb.packets.size() - 1));
    sent_.erase(sent_.begin(), sent_.lower_bound(last - 64));
  }
  if (reported == 0) return false;
  // Loss over the most recent reported packets, so one feedback does not swing it.
  loss_window_.emplace_back(reported, lost);
  std::size_t wr = 0, wl = 0;
  for (auto& [r, l] : loss_window_) {
    wr += r;
    wl += l;
  }
  while (loss_window_.size() > 1 && wr - loss_window_.front().first >= s_.loss_window) {
    wr -= loss_window_.front().first;
    wl -= loss_window_.front().second;
    loss_window_.pop_front();
  }
  loss_ = double(wl) / double(wr);

  // Least-squares slope of accumulated delay over arrival time.
  slope_ = 0;
  if (trend_.size() >= 5) {
    double mx = 0, my = 0;
    for (auto& [x, y] : trend_) {
      mx += x;
      my += y;
    }
    mx /= double(trend_.size());
    my /= double(trend_.size());
    double num = 0, den = 0;
    for (auto& [x, y] : trend_) {
      num += (x - mx) * (y - my);
      den += (x - mx) * (x - mx);
    }
    if (den > 1e-9) slope_ = num / den;
    if (!std::isfinite(slope_)) slope_ = 0;
  }

  delivered_.emplace_back(now, acked_bytes);
  while (!delivered_.empty() && now - delivered_.front().first > std::chrono::seconds(1))
    delivered_.pop_front();
  double span = delivered_.size() > 1 ? seconds(now - delivered_.front().first) : 0;
  std::size_t total = 0;
  for (auto& [t, b] : delivered_) total += b;
  double delivered_bps = span > 0.1 ? double(total) * 8.0 / span : 0;

  double dt = last_update_ ? std::clamp(seconds(now - *last_update_), 0.0, 1.0) : 0.0;
  last_update_ = now;
  bool may_decrease = !last_decrease_ || now - *last_decrease_ >= s_.decrease_hold;
  if (slope_ > s_.overuse_slope) {
    if (may_decrease) {
      double base = delivered_bps > 0 ? std::min(delivered_bps, estimate_) : estimate_;
      estimate_ = s_.decrease_factor * base;
      last_decrease_ = now;
      // Start the trend afresh, so one queue is not punished twice.
      trend_.clear();
    }
  } else if (loss_ > s_.high_loss) {
    if (may_decrease) {
      estimate_ *= 1.0 - 0.5 * loss_;
      last_decrease_ = now;
    }
  } else if (loss_ < s_.low_loss && slope_ < s_.overuse_slope / 2) {
    estimate_ *= 1.0 + s_.increase_per_second * dt;
    estimate_ += 1000.0 * dt;
  }
  clamp();
  return estimate_ != before;
}

void Pacer::refill(Instant now) {
  if (last_) {
    double dt = std::clamp(seconds(now - *last_), 0.0, 0.1);
    double cap = rate_ * kPacingFactor / 8.0 * seconds(interval_);
    budget_ = std::min(budget_ + rate_ * kPacingFactor / 8.0 * dt, std::max(cap, 1500.0));
  } else {
    budget_ = 1500;
  }
  last_ = now;
}

std::optional<Bytes> Pacer::pop(Instant now) {
  if (queue_.empty()) return std::nullopt;
  refill(now);
  if (budget_ <= 0) return std::nullopt;
  Bytes b = std::move(queue_.front());
  queue_.pop_front();
  budget_ -= double(b.size());
  return b;
}

std::optional<Instant> Pacer::next_send(Instant now) const {
  if (queue_.empty()) return std::nullopt;
  if (budget_ > 0 || !last_) return now;
  double wait = -budget_ * 8.0 / (rate_ * kPacingFactor);
  auto d = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(wait));
  return std::max(now, *last_ + std::max(d, Duration(std::chrono::microseconds(100))));
}

}  // namespace qfh::webrtc
