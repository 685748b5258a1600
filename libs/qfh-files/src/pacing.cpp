#include "qfh/files/pacing.hpp"

#include <algorithm>

namespace qfh::files {

namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// An answer not back after this long (and four round trips) is taken as lost: the host drops a
// Pong when its queue toward us is full.
constexpr auto kAnswerLost = milliseconds(1000);
// The bound's probing: this many round trips of every kProbeEvery.
constexpr std::uint64_t kProbeEvery = 8, kProbeFor = 2;

std::uint64_t micros(UploadPacing::Clock::duration d) {
  const auto us = duration_cast<microseconds>(d).count();
  return us <= 0 ? 1 : static_cast<std::uint64_t>(us);
}

}  // namespace

std::uint32_t UploadPacing::new_mark_locked(Clock::time_point now) {
  const std::uint32_t sequence = kMarkBit | (next_sequence_++ & ~kMarkBit);
  marks_.push_back(Mark{sequence, sent_, now});
  last_mark_at_ = now;
  return sequence;
}

std::optional<std::uint32_t> UploadPacing::sent(std::uint64_t bytes, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  sent_ += bytes;
  if (given_up_) {
    // A host that answered before and fell silent (its disk, a stall) gets a mark now and
    // then: its next answer paces the upload again.
    if (answers_ == 0 || (last_mark_at_ && now - *last_mark_at_ < kAnswerLost)) return std::nullopt;
    return new_mark_locked(now);
  }
  // A few marks per round trip: the count of what is on the way is never much behind.
  const auto spacing =
      std::clamp<microseconds>(microseconds(min_rtt_us_ / 4), milliseconds(1), milliseconds(10));
  if (last_mark_at_ && now - *last_mark_at_ < spacing) return std::nullopt;
  return new_mark_locked(now);
}

UploadPacing::Look UploadPacing::look(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // The first mark goes ahead of any file data: its answer times the path without a queue,
  // where every later mark waits behind the piece sent before it.
  if (!given_up_ && sent_ == 0 && !last_mark_at_) return Look{true, new_mark_locked(now)};
  if (given_up_ || sent_ - confirmed_ < bound_locked(now)) {
    waiting_since_.reset();
    return Look{};
  }
  if (!waiting_since_) waiting_since_ = now;
  const auto quiet_since =
      last_answer_at_ ? std::max(*last_answer_at_, *waiting_since_) : *waiting_since_;
  if (now - quiet_since >= kSilenceLimit) {
    given_up_ = true;
    marks_.clear();
    return Look{};
  }
  Look out{false, std::nullopt};
  const auto lost_after = std::max<Clock::duration>(kAnswerLost, microseconds(4 * min_rtt_us_));
  if (marks_.empty() || marks_.back().covers < sent_ || now - marks_.back().at >= lost_after)
    out.mark = new_mark_locked(now);
  return out;
}

std::optional<std::uint32_t> UploadPacing::closing_mark(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const std::uint64_t covered = marks_.empty() ? confirmed_ : marks_.back().covers;
  if (given_up_ || covered >= sent_) return std::nullopt;
  return new_mark_locked(now);
}

bool UploadPacing::answered(std::uint32_t sequence, Clock::time_point now) {
  if (!is_mark(sequence)) return false;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(marks_.begin(), marks_.end(),
                           [&](const Mark& m) { return m.sequence == sequence; });
    if (it == marks_.end()) return true;  // ours, but already covered by a later answer
    const Mark mark = *it;
    if (given_up_) {
      given_up_ = false;
      waiting_since_.reset();
    }
    // The host read everything before this mark, so the marks before it are answered too.
    marks_.erase(marks_.begin(), it + 1);
    confirmed_ = std::max(confirmed_, mark.covers);
    const std::uint64_t rtt_us = micros(now - mark.at);
    // The quickest round trip of the whole session, as the kernel keeps it for a TCP path: a
    // minimum taken afresh while the queue stands would hold the queue, and grow it.
    if (min_rtt_us_ == 0 || rtt_us < min_rtt_us_) min_rtt_us_ = rtt_us;
    // The rate the host took file data at, over at least a round trip. Answers come in clumps,
    // and so may our sends: the longer of the two spans counts, so neither clump reads fast.
    if (answers_ == 0) {
      sample_ = Sample{mark.covers, now, mark.at};
    } else if (const auto span = std::max(now - sample_.answered_at, mark.at - sample_.sent_at);
               now - sample_.answered_at >=
               std::max<Clock::duration>(microseconds(2 * min_rtt_us_), milliseconds(4))) {
      rate_.note((mark.covers - sample_.covers) * 1000000 / micros(span), now);
      sample_ = Sample{mark.covers, now, mark.at};
    }
    if (!first_answer_at_) first_answer_at_ = now;
    ++answers_;
    last_answer_at_ = now;
  }
  answered_.notify_one();
  return true;
}

base::Task<void> UploadPacing::wait_answer(std::chrono::milliseconds limit) {
  (void)co_await base::with_timeout(answered_.wait(), limit);
}

std::uint64_t UploadPacing::bound_locked(Clock::time_point now) const {
  const std::uint64_t rate = rate_.rate();
  if (rate == 0 || min_rtt_us_ == 0 || !first_answer_at_) return kFirstBound;
  const std::uint64_t bound =
      transport::in_flight_bound(rate, min_rtt_us_, transport::kBulkAllowance);
  // The rate is learnt from answers this bound already limits: answers held up beyond the
  // quickest round trip (a loss on the way, a busy host) would ratchet it down for good. For
  // two round trips in every eight the bound lets a quarter more go, so the rate can show
  // what the path takes.
  const auto cycle = microseconds(kProbeEvery * min_rtt_us_);
  const auto into = (now - *first_answer_at_) % cycle;
  return into < microseconds(kProbeFor * min_rtt_us_) ? bound + bound / 4 : bound;
}

std::uint64_t UploadPacing::bound(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  return bound_locked(now);
}

std::uint64_t UploadPacing::on_the_way() const {
  std::lock_guard lock(mutex_);
  return sent_ - confirmed_;
}

std::uint64_t UploadPacing::answers() const {
  std::lock_guard lock(mutex_);
  return answers_;
}

bool UploadPacing::given_up() const {
  std::lock_guard lock(mutex_);
  return given_up_;
}

}  // namespace qfh::files
