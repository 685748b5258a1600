// How much file data an upload may have on its way to the host, counted from end to end. On the
// relay path the relay keeps its own queue toward the host, which no bound on our socket sees:
// a key press sent during an upload would wait behind all of it. Each mark is a Ping sent after
// file data; its Pong says the host has read everything before it.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "qfh/base/runtime.hpp"
#include "qfh/transport/path_bound.hpp"

namespace qfh::files {

class UploadPacing {
 public:
  using Clock = std::chrono::steady_clock;
  // Marks use the Ping sequences with the top bit set; the latency probe counts up from 1.
  static constexpr std::uint32_t kMarkBit = 0x80000000u;
  static bool is_mark(std::uint32_t sequence) { return (sequence & kMarkBit) != 0; }
  // What may be on the way before the first answers have measured the path.
  static constexpr std::uint64_t kFirstBound = 65536;
  // Without any answer for this long while file data waits, the host is taken not to answer
  // marks, and the upload goes on unpaced; until it answers again, if it ever answered.
  static constexpr std::chrono::seconds kSilenceLimit{5};

  explicit UploadPacing(base::Executor ex) : answered_(ex) {}

  // `bytes` of file data have gone out; answers the sequence of a mark to send after them when
  // one is due.
  std::optional<std::uint32_t> sent(std::uint64_t bytes, Clock::time_point now);
  // Whether more file data may go out now; a mark to send first, before waiting, when the data
  // on the way is not all covered by a mark (or its answer seems lost).
  struct Look {
    bool may_send = true;
    std::optional<std::uint32_t> mark;
  };
  Look look(Clock::time_point now);
  // A mark for the file data no mark covers yet, if any: sent after a file's last piece, so
  // nothing of it counts as on the way once the host has read it.
  std::optional<std::uint32_t> closing_mark(Clock::time_point now);
  // A Pong: true when it answered one of our marks.
  bool answered(std::uint32_t sequence, Clock::time_point now);
  // Ends at the next answer, or after `limit`.
  base::Task<void> wait_answer(std::chrono::milliseconds limit);

  // What may be on the way now, and what is.
  std::uint64_t bound(Clock::time_point now) const;
  std::uint64_t on_the_way() const;
  std::uint64_t answers() const;
  bool given_up() const;

 private:
  struct Mark {
    std::uint32_t sequence;
    std::uint64_t covers;  // the bytes sent before it
    Clock::time_point at;
  };
  std::uint64_t bound_locked(Clock::time_point now) const;
  std::uint32_t new_mark_locked(Clock::time_point now);

  mutable std::mutex mutex_;
  base::Notify answered_;
  std::uint64_t sent_ = 0, confirmed_ = 0;
  std::deque<Mark> marks_;
  std::uint32_t next_sequence_ = 1;
  std::optional<Clock::time_point> last_mark_at_, last_answer_at_, waiting_since_, first_answer_at_;
  std::uint64_t min_rtt_us_ = 0;
  struct Sample {
    std::uint64_t covers = 0;
    Clock::time_point answered_at{}, sent_at{};
  };
  Sample sample_;  // where the rate's next sample starts
  transport::DeliveryRate rate_;
  std::uint64_t answers_ = 0;
  bool given_up_ = false;
};

}  // namespace qfh::files
