#include "client/session_tasks.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/app_handle.hpp"
#include "controller/session_slots.hpp"

namespace qfh::app {

namespace {

using transport::ChannelMessage;

// A periodic clock whose first tick is immediate and whose missed ticks are delayed: after a
// late tick the next one comes a whole period later, never in a burst.
class DelayedInterval {
 public:
  explicit DelayedInterval(std::chrono::milliseconds period)
      : period_(period), next_(base::Clock::now()) {}
  base::Task<void> tick() {
    auto ex = co_await base::asio::this_coro::executor;
    base::asio::steady_timer timer(ex);
    timer.expires_at(next_);
    co_await timer.async_wait(base::asio::use_awaitable);
    const auto now = base::Clock::now();
    next_ += period_;
    if (next_ < now) next_ = now + period_;
  }

 private:
  std::chrono::milliseconds period_;
  base::Clock::time_point next_;
};

base::Task<bool> send_message(AppHandle& app, std::uint64_t number, ChannelMessage message,
                              SessionTimings timings) {
  HostItem item{std::move(message)};
  auto sent = co_await send_to_host(app, *controller_state(app), std::move(item), number, timings);
  co_return sent.has_value();
}

}  // namespace

base::Task<void> keepalive_task(std::shared_ptr<AppHandle> app, std::uint64_t number,
                                SessionTaskTimings timings) {
  DelayedInterval interval(timings.keepalive_period);
  co_await interval.tick();  // the immediate first tick sends nothing
  for (;;) {
    co_await interval.tick();
    ChannelMessage keepalive = ChannelMessage::Keepalive{};
    const bool sent = co_await send_message(*app, number, std::move(keepalive), timings.send);
    if (!sent) co_return;
  }
}

base::Task<void> latency_probe_task(std::shared_ptr<AppHandle> app,
                                    std::shared_ptr<SessionCounters> counters, std::uint64_t number,
                                    SessionTaskTimings timings) {
  DelayedInterval interval(timings.probe_period);
  std::uint32_t sequence = 0;
  for (;;) {
    co_await interval.tick();
    if (!counters->probes_enabled.load()) continue;
    ++sequence;
    {
      std::lock_guard lock(counters->ping_mutex);
      counters->ping =
          SessionCounters::Ping{sequence, base::Clock::now()};  // an unanswered one is replaced
    }
    ChannelMessage ping = ChannelMessage::Ping{sequence};
    const bool sent = co_await send_message(*app, number, std::move(ping), timings.send);
    if (!sent) co_return;
  }
}

base::Task<void> input_forward_task(std::shared_ptr<AppHandle> app,
                                    std::shared_ptr<InputQueue> queue, std::uint64_t number,
                                    SessionTimings timings) {
  while (auto event = co_await queue->receive()) {
    ChannelMessage input = ChannelMessage::Input{std::move(*event)};
    const bool sent = co_await send_message(*app, number, std::move(input), timings);
    if (!sent) co_return;
  }
}

bool note_pong(SessionCounters& counters, std::uint32_t sequence, base::Clock::time_point now) {
  std::lock_guard lock(counters.ping_mutex);
  if (!counters.ping || counters.ping->sequence != sequence) return false;
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(now - counters.ping->sent).count();
  counters.ping.reset();
  counters.last_rtt_us.store(
      std::max<std::uint64_t>(us <= 0 ? 0 : static_cast<std::uint64_t>(us), 1));
  return true;
}

}  // namespace qfh::app
